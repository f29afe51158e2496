# Shared by the wrapper programs of the development packs; sourced, never run.
# A wrapper is started with its arguments and the MC_ variables; it writes only to the
# output path it was given (and to a private work folder that it removes), reports failures
# on standard error and exits with a non-zero status. The archive wrappers, whose output is
# a folder or an archive that must land whole, keep that work beside it, hidden.
#
# A file to convert may come from anywhere, so a wrapper treats it as data: its tool reads
# the format that the program detected (not one that the file's name or its content would
# pick) and runs in a box (boxed, below) that holds the input alone, with no network, and
# keeps its temporary files in the work folder. A document's pictures are copied in only
# from its own folder.

# The pack's own folder (the wrapper sits in its bin/). Parameter expansion rather than
# dirname and basename: every program started here adds to each conversion's time.
case $0 in */*) BIN_DIR=${0%/*} ;; *) BIN_DIR=. ;; esac
PACK_DIR=$(CDPATH= cd -- "$BIN_DIR/.." && pwd)
WRAPPER=${0##*/}
# The box's system call filter, found by the first boxed step (box_filter).
BOX_FILTER=

die() {
  printf '%s: %s\n' "$WRAPPER" "$*" >&2
  exit 1
}

need() {
  for tool; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed on this machine"
  done
}

# The extension of a path in lower case ("" when it has none).
ext_of() {
  name=${1##*/}
  case $name in
  .*.*) ext=${name##*.} ;;
  .*) ext= ;;
  *.*) ext=${name##*.} ;;
  *) ext= ;;
  esac
  case $ext in *[A-Z]*) ext=$(printf '%s' "$ext" | tr 'A-Z' 'a-z') ;; esac
  printf '%s' "$ext"
}

# A private work folder, removed when the wrapper ends however it ends (short of SIGKILL),
# with the file PARTIAL when a wrapper names one. The folder is made under $TMPDIR, or in the
# folder given, where it is hidden. It holds two things:
# - $CTL (the folder itself): what the wrapper relies on, its control files: the box's
#   arguments, its start mark, the tools' messages, lists, the wrapper's own TMPDIR ("tmp").
#   No box ever sees it, but for a "step.N" folder each boxed step holds as /tmp and /dev/shm
#   (below), the inputs ("in") and LibreOffice's profile, each at its own path.
# - $WORK ($CTL/work): the box's working folder, at the same path in the box.
# Whatever a box leaves in $WORK is data: the wrapper reads, moves or changes only what
# box_file and box_folder have checked.
make_work_dir() {
  # The clean-up is in place before anything is made; mktemp ignores the stop signals, so a
  # folder it made is always named to the shell and removed.
  CTL= WORK=
  trap clean_up EXIT
  trap 'clean_up; exit 143' TERM
  trap 'clean_up; exit 130' INT
  if [ $# -gt 0 ]; then
    CTL=$(trap '' TERM INT; exec mktemp -d "$1/.vantorix-wrapper.XXXXXX") || die "cannot make a work folder in $1"
  else
    CTL=$(trap '' TERM INT; exec mktemp -d "${TMPDIR:-/tmp}/vantorix-wrapper.XXXXXX") || die "cannot make a work folder"
  fi
  WORK=$CTL/work
  # The first boxed step's /tmp and /dev/shm are made here too: a program started costs time.
  mkdir "$WORK" "$WORK/home" "$CTL/tmp" "$CTL/step.1" "$CTL/step.1/tmp" "$CTL/step.1/shm" ||
    die "cannot make a work folder"
  : >"$CTL/box" || die "cannot make a work folder"
  TMPDIR=$CTL/tmp TEMP=$CTL/tmp TMP=$CTL/tmp
  export TMPDIR TEMP TMP
}

clean_up() {
  [ -z "${CTL-}" ] || remove_tree "$CTL"
  [ -z "${PARTIAL-}" ] || rm -f -- "$PARTIAL"
}

# remove_tree PATH...: PATH removed with all it holds, as whoever runs the wrapper. A box or an
# archive may leave folders closed to their owner (mode 000), which only root could remove as
# they are, at the end of paths of any length: those get u+rwx first, each before the walk
# enters it, by descriptor (box_output open), and the walk follows no link. It is made only
# when a plain removal fails.
remove_tree() {
  rm -rf -- "$@" 2>/dev/null && return 0
  box_output open "$@" 2>/dev/null
  rm -rf -- "$@"
}

# box_output ACTION ARGUMENT...: lib/box-output.pl, which handles what a box left by
# descriptor: deliver, open or tidy (the script says how).
box_output() {
  perl -- "$PACK_DIR/lib/box-output.pl" "$@"
}

# The box every converter runs in (bubblewrap). It holds the system's programs and data
# read-only, the pack's own files, the work folder (writable, with HOME inside it), a /tmp and
# /dev/shm of the step's own on disk, and the inputs that box_input and box_bind name, each
# file bound by itself, never the folder it lies in: nothing else of the user's files. It has
# no network, no capabilities, a session of its own, a read-only /dev, an environment of the
# allow-list alone (bwrap itself starts with none) and an address-space bound, and it dies
# with the wrapper. A converter in it writes into the work folder; the wrapper checks the result and
# moves it into place from outside. When bwrap returns, every process of the box has ended, so
# nothing changes in the work folder after a check: the command is the first process of the
# box's process namespace (--as-pid-1: no reaper of bwrap's stands in its place), the kernel
# ends such a namespace's first process only after it has killed and reaped every other
# process of it (a process that left the command's session included), and bwrap returns only
# once it has reaped that first process. (bwrap's reaper, which --as-pid-1 leaves out, reports
# the command's end before it ends itself, and bwrap returns on that report.) The kernel's
# key lists (/proc/keys, /proc/key-users), which name the caller's keys, are empty there.
#
# bwrap makes each mount point, and the folders that lead to it, following links, while the
# host's root is still reachable. So no mount point lies where a box has written: an input is
# placed in the control folder's "in" (made in the box's own fresh root, or in the step's
# /tmp), never in the work folder; /tmp and /dev/shm are folders made anew for each step
# (step.N, N counted in the control folder, so a step run in a subshell counts too), so the
# folders that lead to the work folder when it lies under /tmp are made in a /tmp that no box
# has seen. What one step leaves in the work folder or its /tmp cannot place the next step's
# mounts.

# box_arg ARG...: adds bwrap's ARGs to the box of every later boxed command (NUL-separated,
# so that no character of a path means anything).
box_arg() {
  printf '%s\0' "$@" >>"$CTL/box" || die "cannot make a work folder"
}

# box_bind SOURCE PLACE: SOURCE bound read-only at PLACE in the box. box_dir PLACE: an empty
# folder at PLACE; box_link TEXT PLACE: a symbolic link there that reads TEXT (for a tool that
# must find a path as the user's working folder names it).
box_bind() { box_arg --ro-bind "$1" "$2"; }
box_dir() { box_arg --dir "$1"; }
box_link() { box_arg --symlink "$1" "$2"; }

# box_input PATH NAME: the input PATH seen in the box as $CTL/in/NAME; sets INPUT to that.
# NAME is a plain name, so no character of the user's file name means anything to a tool.
# The file is opened once, on descriptor 7, and the box binds that open file: what the box
# reads is what the wrapper checked through INPUT_FILE (/dev/fd/7), whatever is renamed onto
# PATH meanwhile. One input a wrapper; a wrapper of several copies them (box_input_copy).
box_input() {
  # A second input would take descriptor 7 from the first one's bind.
  [ -z "${BOX_INPUT_BOUND-}" ] || die "box_input takes one input a wrapper"
  BOX_INPUT_BOUND=1
  [ -f "$1" ] || [ -d "$1" ] || die "cannot read $1"
  exec 7<"$1" || die "cannot read $1"
  box_arg --ro-bind-fd 7 "$CTL/in/$2"
  INPUT=$CTL/in/$2
  INPUT_FILE=/dev/fd/7
  BOX_SUBJECT=${1##*/}
}

# box_input_copy PATH NAME: like box_input for a wrapper of several inputs: PATH is copied,
# from one opened file, to NAME in the control folder's "in", which the box holds read-only
# at the same path; INPUT and INPUT_FILE (the copy) are set.
box_input_copy() {
  if [ ! -d "$CTL/in" ]; then
    mkdir "$CTL/in" || die "cannot make a work folder"
    box_bind "$CTL/in" "$CTL/in"
  fi
  [ -f "$1" ] || die "cannot read $1"
  cat <"$1" >"$CTL/in/$2" || die "cannot read $1"
  INPUT=$CTL/in/$2
  INPUT_FILE=$CTL/in/$2
  BOX_SUBJECT=${1##*/}
}

# boxed COMMAND...: COMMAND run in the box, in the work folder, its address space bounded to
# BOX_MEMORY KiB (4 GiB; a tighter bound the wrapper inherited stays). Its standard error is
# kept in the control folder and shown when it ends (box_messages); with BOX_ERR set (a file
# of $CTL), it goes to that file instead, and with BOX_LOG set, it and the standard output go
# to that file. A command that fails for want of memory (as its own last messages say) ends
# the wrapper with "NAME is too large or too complex to convert", NAME being the input's
# (BOX_SUBJECT). BOX_RW, when set, is a folder of $CTL that this one command may write too.
# BOX_TMP_SIZE, when set, makes the box's /tmp and /dev/shm memory file systems of that many
# bytes each, so that the command fills no more of them.
# The box's system calls pass through box_filter's filter.
boxed() {
  if [ -z "${BOX_BWRAP-}" ]; then
    BOX_BWRAP=$(command -v bwrap) ||
      die "bubblewrap (bwrap) is not installed on this machine; every converter of the development packs runs in its box"
  fi
  [ -n "${BOX_FILTER-}" ] || box_filter
  box_err=${BOX_ERR:-$CTL/err}
  [ -z "${BOX_LOG-}" ] || box_err=$CTL/err
  # In the box: the bound (lowered, never raised: a soft bound already tighter stays, and
  # the hard one comes down to the box's), the start mark on descriptor 4, the messages on
  # 5, the log on 8, and the command without the wrapper's descriptors.
  set -- --remount-ro / --chdir "$WORK" -- /bin/sh -c 'box_bound=$(ulimit -S -v)
    if [ "$box_bound" != unlimited ] && [ "$box_bound" -le "$0" ]; then ulimit -H -v "$0"; else ulimit -v "$0"; fi 2>/dev/null
    printf x >&4
    [ "$1" = log ] && exec >&8
    shift
    exec 2>&5 3<&- 4>&- 5>&- 6<&- 7<&- 8>&- "$@"' "${BOX_MEMORY:-4194304}" "${BOX_LOG:+log}" "$@"
  # The MC_ settings are found by the shell itself: each program started here adds to every
  # conversion's time. The archive password reaches bsdtar on its standard input, and the
  # folder the program gives an extraction, and how it wants the entries, are the wrapper's
  # own business.
  for box_name in LANG LC_ALL LC_CTYPE LC_MESSAGES LC_NUMERIC SAL_USE_VCLPLUGIN QT_QPA_PLATFORM \
    TESSDATA_PREFIX OMP_THREAD_LIMIT $(export -p | while IFS= read -r box_line; do
      case $box_line in 'export MC_'*=*) box_line=${box_line#export }; printf '%s\n' "${box_line%%=*}" ;; esac
    done); do
    case $box_name in MC_ARCHIVE_PASSWORD | MC_WORK_PARENT | MC_EXTRACT_HAND_OVER | *[!A-Za-z0-9_]*) continue ;; esac
    eval "[ -n \"\${$box_name+set}\" ]" && eval "set -- --setenv $box_name \"\${$box_name}\" \"\$@\""
  done
  # The system, read-only: programs and libraries, and the few settings and data the tools read.
  for box_dir in bin lib lib64 sbin; do
    if [ -L "/$box_dir" ] && [ "/$box_dir" -ef "/usr/$box_dir" ]; then
      set -- --symlink "usr/$box_dir" "/$box_dir" "$@"
    elif [ -d "/$box_dir" ]; then
      set -- --ro-bind "/$box_dir" "/$box_dir" "$@"
    fi
  done
  for box_dir in /etc/alternatives /etc/ImageMagick-6 /etc/libreoffice /etc/fonts /var/cache/fontconfig \
    /var/lib/ghostscript "$PACK_DIR"; do
    set -- --ro-bind-try "$box_dir" "$box_dir" "$@"
  done
  [ -z "${BOX_RW-}" ] || set -- --bind "$BOX_RW" "$BOX_RW" "$@"
  # /tmp first (a fresh one: see above), then the work folder, then the inputs. /dev is
  # read-only but for /dev/shm, and so is the box's own root
  # once everything is in place (both are memory file systems). bwrap starts with an empty
  # environment, and the box's first process is the command (see above).
  box_step=1
  [ ! -s "$CTL/steps" ] || read -r box_step <"$CTL/steps"
  printf '%s\n' $((box_step + 1)) >"$CTL/steps" || die "cannot make a work folder"
  box_fresh=$CTL/step.$box_step
  [ "$box_step" = 1 ] || mkdir "$box_fresh" "$box_fresh/tmp" "$box_fresh/shm" || die "cannot make a work folder"
  : >"$CTL/keys" || die "cannot make a work folder"
  for box_keys in /proc/keys /proc/key-users; do
    [ ! -e "$box_keys" ] || set -- --ro-bind "$CTL/keys" "$box_keys" "$@"
  done
  box_tmpfs= box_shmfs=
  [ -z "${BOX_TMP_SIZE-}" ] || box_tmpfs="--size $BOX_TMP_SIZE --tmpfs /tmp" box_shmfs="--size $BOX_TMP_SIZE --tmpfs /dev/shm"
  box_status=0
  env -i "$BOX_BWRAP" --unshare-all --unshare-user --disable-userns --die-with-parent --new-session \
    --as-pid-1 --cap-drop ALL --clearenv --setenv PATH /usr/local/bin:/usr/bin:/bin --setenv HOME "$WORK/home" \
    --setenv TMPDIR /tmp --setenv TEMP /tmp --setenv TMP /tmp \
    --ro-bind /usr /usr --proc /proc --bind "$box_fresh/tmp" /tmp $box_tmpfs --bind "$WORK" "$WORK" \
    --dev /dev --bind "$box_fresh/shm" /dev/shm $box_shmfs --remount-ro /dev --seccomp 6 --args 3 \
    "$@" 3<"$CTL/box" 4>"$CTL/started" 5>"$box_err" 6<"$BOX_FILTER" 8>"${BOX_LOG:-/dev/null}" || box_status=$?
  [ -s "$CTL/started" ] ||
    die "cannot make the box that converters run in (bubblewrap failed, status $box_status; its message is above)"
  if [ "$box_status" -ne 0 ] && box_out_of_memory "$box_err"; then
    box_messages "$box_err" | tail -n 3 >&2
    die "\`${BOX_SUBJECT:-the input}\` is too large or too complex to convert"
  fi
  if [ -n "${BOX_LOG-}" ]; then
    cat -- "$box_err" >>"$BOX_LOG"
  elif [ "$box_err" = "$CTL/err" ] && [ -s "$box_err" ]; then
    box_messages "$box_err" >&2
  fi
  return "$box_status"
}

# box_filter: BOX_FILTER, the box's system call filter (lib/box-filter.py): the pack's own,
# written when the pack was built, else one written now into the control folder. Without
# one, no box is made.
box_filter() {
  if [ -f "$PACK_DIR/lib/box.bpf" ]; then
    BOX_FILTER=$PACK_DIR/lib/box.bpf
  elif /usr/bin/python3 "$PACK_DIR/lib/box-filter.py" "$CTL/box.bpf" 2>"$CTL/err" && [ -s "$CTL/box.bpf" ]; then
    BOX_FILTER=$CTL/box.bpf
  else
    cat -- "$CTL/err" >&2
    die "cannot make the system call filter of the box that converters run in (it needs python3-seccomp)"
  fi
}

# box_out_of_memory FILE: whether a tool's standard error (FILE), of a run that failed, says
# that it ran out of memory. Only its last lines count, and in them neither warnings nor
# quoted text nor paths of the work folder: those may quote the document's own names and
# text ("out of memory.png").
box_out_of_memory() {
  grep -a -v -i 'warn' -- "$1" | tail -n 5 | BOX_WORK=$WORK awk '{
    line = $0
    while ((k = index(line, ENVIRON["BOX_WORK"])) > 0) {
      rest = substr(line, k)
      sub(/^[^ \t:]*/, "", rest)
      line = substr(line, 1, k - 1) rest
    }
    gsub(/\047[^\047]*\047|"[^"]*"|`[^`\047]*[`\047]/, "", line)
    print line
  }' | grep -q -i -e 'out of memory' -e 'no memory' -e 'allocate memory' -e 'to allocate' \
    -e 'memory allocation' -e 'allocation failed' -e 'bad_alloc' -e 'VMerror' \
    -e 'memory exhausted' -e 'resources exhausted' -e 'MemoryError' -e 'not enough memory'
}

# box_messages FILE: a boxed tool's messages, as the user reads them: the input's path in
# the box is given as the user's file name (BOX_SUBJECT).
box_messages() {
  if [ -n "${INPUT-}" ] && [ -n "${BOX_SUBJECT-}" ]; then
    BOX_FROM=$INPUT BOX_TO=$BOX_SUBJECT awk '{
      line = $0; out = ""
      while ((k = index(line, ENVIRON["BOX_FROM"])) > 0) {
        out = out substr(line, 1, k - 1) ENVIRON["BOX_TO"]
        line = substr(line, k + length(ENVIRON["BOX_FROM"]))
      }
      print out line
    }' "$1"
  else
    cat -- "$1"
  fi
}

# box_file PATH: PATH, which a boxed step left in the work folder, is a regular file reached
# without a link (checked without following one), else the wrapper ends; box_folder PATH,
# the same for a folder. Only what passed may be read, moved or changed from outside, once
# every process of its box has ended (boxed returns only then), and what is moved or changed
# is handled by descriptor (deliver, box_output), never through a path a link could redirect.
box_file() {
  box_checked path "$1" && [ -f "$1" ] ||
    die "the converter's output $(basename -- "$1") is not a regular file"
}
box_folder() {
  box_checked path "$1" && [ -d "$1" ] ||
    die "the converter's output $(basename -- "$1") is not a folder"
}
# box_path_plain PATH: whether PATH lies below the work folder or the control folder, has no
# empty, "." or ".." part below it and no part that is a link (checked without following
# one; the control folder itself is the wrapper's own).
box_path_plain() {
  [ -n "${CTL-}" ] || return 1
  case $1 in "$CTL"/*) ;; *) return 1 ;; esac
  box_rest=${1#"$CTL"/}
  box_at=$CTL
  while :; do
    box_part=${box_rest%%/*}
    case $box_part in '' | . | ..) return 1 ;; esac
    box_at=$box_at/$box_part
    [ ! -L "$box_at" ] || return 1
    case $box_rest in */*) box_rest=${box_rest#*/} ;; *) return 0 ;; esac
  done
}

# box_checked KIND TEXT [PATTERN]: whether TEXT, which a box wrote (a line of a list, a
# tool's report), may be used by the wrapper as a KIND:
# - number: digits alone, at most nine (no arithmetic of the shell overflows);
# - name: a plain name (not empty, ".", "..", no "/" and no control character), matching
#   PATTERN (a shell pattern) when one is given;
# - path: a path of the work or control folder, as box_path_plain takes it;
# - text: no control character (a name of the user's folder, or a message, to show).
# The wrapper uses nothing a box wrote unchecked.
box_checked() {
  case $1 in
  number)
    case $2 in '' | *[!0-9]*) return 1 ;; esac
    [ ${#2} -le 9 ] ;;
  name)
    case $2 in '' | . | .. | */* | *[[:cntrl:]]*) return 1 ;; esac
    [ $# -lt 3 ] && return 0
    case $2 in $3) return 0 ;; esac
    return 1 ;;
  path)
    case $2 in *[[:cntrl:]]*) return 1 ;; esac
    box_path_plain "$2" ;;
  text)
    case $2 in *[[:cntrl:]]*) return 1 ;; esac ;;
  *) die "box_checked: unknown kind $1" ;;
  esac
}

# source_format FILE [NAME]: the source format of a wrapper that reads several: what
# detect_format says, else a refusal. The program chose the route from the same answer.
source_format() {
  SOURCE=$(detect_format "$@")
  [ -n "$SOURCE" ] || die "cannot tell the format of $(basename -- "${2:-$1}")"
}

# bounded boxed COMMAND...: COMMAND in the box with its address space bounded to 3 GiB rather
# than 4. For renderers and decoders whose memory follows the size a file states (a PDF page
# or a drawing 30,000 pixels square asks for 3.5 GB), so that such a file fails alone, and
# six runs at a time stay within the machine.
bounded() {
  BOX_MEMORY=3145728
  "$@"
  box_bounded_status=$?
  BOX_MEMORY=
  return "$box_bounded_status"
}

# MC_QUALITY when it is a number from 1 to 100, else the default given.
quality_or() {
  case ${MC_QUALITY-} in
  '' | *[!0-9]*) printf '%s' "$1" ;;
  *)
    if [ "$MC_QUALITY" -ge 1 ] && [ "$MC_QUALITY" -le 100 ]; then
      printf '%s' "$MC_QUALITY"
    elif [ "$MC_QUALITY" -gt 100 ]; then
      printf '100'
    else
      printf '1'
    fi
    ;;
  esac
}

# MC_RESOLUTION when it is a positive number, else the default given.
resolution_or() {
  case ${MC_RESOLUTION-} in
  '' | *[!0-9]* | 0) printf '%s' "$1" ;;
  *) printf '%s' "$MC_RESOLUTION" ;;
  esac
}

# Whether a picture written as EXT loses its transparency: the format holds none, or (BMP)
# few programs show it. Such a picture is flattened on white first, as it would show on a
# page, rather than keeping the colour that lies under its transparent parts (black, in most
# icons and screenshots).
drops_transparency() {
  case $1 in jpg | jpeg | bmp | ppm | pgm | pbm | pfm | hdr | xbm | wbmp | pict | palm) return 0 ;; esac
  return 1
}

# vips_white FORMAT INPUT NAME: white in the samples of a picture of a detected format, as
# libvips' background option takes it: 65535 for 16 bits a sample, else 255. A PNG's depth
# is read from its header bytes, those the box will see, as check_picture_size reads them (a
# file a box left in the work folder only when no link leads to it); formats that may hold
# more than 8 bits, from libvips' reading of INPUT's header in the box.
vips_white() {
  case $1 in
  gif | webp | bmp | jpg | ppm | pgm | pbm | pfm) printf 255 ;;
  png)
    if [ "$2" = "${INPUT-}" ]; then
      set -- "$INPUT_FILE"
    elif box_checked path "$2" && [ -f "$2" ]; then
      set -- "$2"
    else
      printf 255
      return 0
    fi
    set -- $(od -A n -t u1 -j 24 -N 1 -- "$1" 2>/dev/null)
    if [ "${1-}" = 16 ]; then printf 65535; else printf 255; fi ;;
  *)
    case $(boxed vipsheader -- "$2" 2>/dev/null </dev/null) in
    *', grey16,'* | *', rgb16,'*) printf 65535 ;;
    *) printf 255 ;;
    esac ;;
  esac
}

# vips_write FORMAT INPUT NAME OUTPUT [OPTIONS]: vips_decode's writing of the picture INPUT
# (NAME as for check_picture_size) to OUTPUT in the work folder, whose extension names the
# format, with libvips' save OPTIONS ("Q=80"). A picture with transparency written to a
# format without it is flattened on white (libvips' own flattening is on black); BMP, which
# libvips writes through ImageMagick with its alpha channel, is made from a flattened PPM.
vips_write() {
  vips_ext=$(ext_of "$4")
  vips_opts=${5-}
  if drops_transparency "$vips_ext"; then
    vips_opts="background=$(vips_white "$1" "$2" "$3")${vips_opts:+,$vips_opts}"
  fi
  if [ "$vips_ext" = bmp ]; then
    vips_decode "$1" "$2" "${4%.*}-flat.ppm[$vips_opts]" && boxed vips copy "${4%.*}-flat.ppm" "$4"
  else
    vips_decode "$1" "$2" "$4${vips_opts:+[$vips_opts]}"
  fi
}

# pictures_to_pdf OUTPUT PICTURE...: one PDF page per picture (JPEG or PNG, paths in the
# box), made by img2pdf in the box as its command makes them, but on a page at least 3
# points a side, the least it writes: a picture smaller than that lies in the middle of a
# page it fits on instead of failing.
pictures_to_pdf() {
  boxed python3 -c '
import sys, img2pdf
def layout(width, height, dpi):
    w, h = img2pdf.px_to_pt(width, dpi[0]), img2pdf.px_to_pt(height, dpi[1])
    return max(w, 3.0), max(h, 3.0), w, h
try:
    with open(sys.argv[1], "wb") as out:
        img2pdf.convert(*sys.argv[2:], layout_fun=layout, outputstream=out)
except Exception as e:
    sys.exit("img2pdf: %s" % e)' "$@"
}

# The OCR languages: MC_OCR_LANG as tesseract takes it ("eng+deu"), English by default.
ocr_langs() {
  langs=$(printf '%s' "${MC_OCR_LANG-}" | tr 'A-Z' 'a-z' | tr -d ' \t')
  langs=$(printf '%s' "$langs" | sed 's/++*/+/g; s/^+//; s/+$//')
  case $langs in
  '') printf 'eng' ;;
  *[!a-z0-9_+-]*) die "unusable OCR language list: ${MC_OCR_LANG}" ;;
  *) printf '%s' "$langs" ;;
  esac
}

# The tessdata folder of the OCR pack, which language packs are copied into.
use_pack_tessdata() {
  if [ -d "$PACK_DIR/engine/tesseract/share/tessdata" ]; then
    TESSDATA_PREFIX="$PACK_DIR/engine/tesseract/share/tessdata"
    export TESSDATA_PREFIX
  fi
}

# ImageMagick's command: "magick" where it exists, else version 6's "convert" from the
# system folder (a "convert" earlier on PATH may be something else).
magick_cmd() {
  if command -v magick >/dev/null 2>&1; then
    printf 'magick'
  elif [ -x /usr/bin/convert-im6.q16 ]; then
    printf '/usr/bin/convert-im6.q16'
  elif [ -x /usr/bin/convert ]; then
    printf '/usr/bin/convert'
  else
    die "ImageMagick is not installed on this machine"
  fi
}

# ImageMagick's coder for a detected picture format. The coder is named in front of the
# input ("TGA:file"), so that ImageMagick reads the format the program routed and never one
# that it guesses from the content (an SVG or MVG file can name other files).
magick_coder() {
  case $1 in
  png | gif | webp | tiff | bmp | avif | ico | psd | ppm | pgm | pbm | pam | tga | pcx | sgi | dds | hdr | \
    dpx | pfm | xpm | xbm | qoi | wbmp | pict | palm | mng | heic | heif | jp2)
    printf '%s' "$1" | tr 'a-z' 'A-Z' ;;
  jpg) printf 'JPEG' ;;
  ras) printf 'SUN' ;;
  *) die "unsupported input format: $1" ;;
  esac
}

# The largest picture a wrapper decodes: 16,000 pixels a side and 128,000,000 pixels in all,
# as the system's ImageMagick policy allows. A few bytes can state any size, and decoding
# such a picture would fill the memory or the disk.
MAX_PICTURE_SIDE=16000
MAX_PICTURE_AREA=128000000

# header_size FORMAT FILE: "WIDTH HEIGHT" as the header of a PNG, GIF, BMP, JPEG, WebP,
# PNM, TGA or PSD picture states it, read as bytes (no tool parses it); nothing for other
# formats or when it is not found. The numbers are printed whole, however large. A GIF
# gives a line for its logical screen and one for each frame (the frame's offset and size:
# a decoder makes its canvas that large), read over its first 256 KiB; a JPEG's segments are
# walked a few KiB at a time, up to the frame header.
header_size() {
  case $1 in
  png | bmp | webp | tga | psd) header_at "$1" "$2" 0 64 ;;
  ppm | pgm | pbm | pfm) header_at "$1" "$2" 0 4096 ;;
  gif) header_at gif "$2" 0 262144 ;;
  jpg)
    at=0
    for step in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
      found=$(header_at jpg "$2" "$at" 4096)
      case $found in
      'at '*) at=${found#at } ;;
      *) printf '%s' "$found"; return 0 ;;
      esac
    done ;;
  esac
}

# header_at FORMAT FILE OFFSET COUNT: header_size's reading of COUNT bytes from OFFSET; for a
# JPEG whose frame header lies further on, "at OFFSET" of the next segment to read. awk's
# numbers are floating point, exact up to 2^53 (a header holds 32 bits at most), and are
# printed with %.0f, never in awk's short form for large numbers.
header_at() {
  od -A n -v -t u1 -j "$3" -N "$4" -- "$2" 2>/dev/null | header_of_bytes "$1" "$3" "$4"
}

# header_of_bytes FORMAT OFFSET COUNT: header_at's reading of the bytes on standard input (as
# od writes them, in decimal). Given "@ ID FORMAT COUNT" lines instead, each one starts the
# first bytes of another picture (COUNT at most, from its start), and each line of its
# answer starts with "ID ": the headers of many pictures are read by one program.
header_of_bytes() {
  awk -v format="$1" -v base="$2" -v count="$3" '
  function num(v) { return sprintf("%.0f", v) }
  function be(o, m,   v, k) { v = 0; for (k = 0; k < m; k++) v = v * 256 + x[o + k]; return v }
  function le(o, m,   v, k) { v = 0; for (k = m - 1; k >= 0; k--) v = v * 256 + x[o + k]; return v }
  function size(w, h) { return num(w) " " num(h) }
  # A BMP height is signed: negative for rows stored top down.
  function abs32(v) { return v >= 2147483648 ? 4294967296 - v : v }
  # From base 0 the walk starts past the start-of-image marker; from further on, at a segment.
  function jpeg(   o, m) {
    o = base == 0 ? 2 : 0
    if (base == 0 && !(x[0] == 255 && x[1] == 216)) return ""
    while (o + 1 < n && x[o] == 255) {
      m = x[o + 1]
      if (m == 255) { o++; continue }
      if (m >= 192 && m <= 207 && m != 196 && m != 200 && m != 204) {
        return o + 9 <= n ? size(be(o + 7, 2), be(o + 5, 2)) : "at " num(base + o)
      }
      if (m == 1 || (m >= 208 && m <= 215)) { o += 2; continue }
      if (o + 4 > n) return "at " num(base + o)
      o += 2 + be(o + 2, 2)
    }
    return o >= n && n > 0 ? "at " num(base + o) : ""
  }
  # The canvas of a lossy or lossless picture is 14 bits a side; that of an extended one
  # (VP8X) 24 bits, stored less one.
  function webp(   c) {
    if (n < 16) return ""
    c = sprintf("%c%c%c%c", x[12], x[13], x[14], x[15])
    if (c == "VP8 " && n >= 30) return size(le(26, 2) % 16384, le(28, 2) % 16384)
    if (c == "VP8L" && n >= 25) return size(le(21, 4) % 16384 + 1, int(le(21, 4) / 16384) % 16384 + 1)
    if (c == "VP8X" && n >= 30) return size(le(24, 3) + 1, le(27, 3) + 1)
    return ""
  }
  # The first two numbers after the magic of a PNM header, past blanks and # comments, as
  # their digits (without leading zeros). Nothing when the bytes read end inside the
  # header: the caller then asks a decoder.
  function pnm(   o, k, v, got) {
    o = 2; k = 0
    while (o < n && k < 2) {
      if (x[o] == 35) { while (o < n && x[o] != 10 && x[o] != 13) o++; continue }
      if (x[o] >= 48 && x[o] <= 57) {
        v = ""
        for (; o < n && x[o] >= 48 && x[o] <= 57; o++) if (v != "" || x[o] != 48) v = v sprintf("%c", x[o])
        if (o >= n && n >= count) return ""
        got[++k] = v == "" ? "0" : v
        continue
      }
      o++
    }
    return k == 2 ? got[1] " " got[2] : ""
  }
  # A GIF is read as it streams by: the logical screen, then every block; an image
  # descriptor gives the frame its left + width and top + height. The bytes of colour tables
  # and data blocks are skipped, a line of od at a time where they fill it.
  function gif(b,   w, h) {
    if (state == "") {
      lsd[head++] = b
      if (head < 13) return
      seen[size(lsd[6] + 256 * lsd[7], lsd[8] + 256 * lsd[9])] = 1
      skip = lsd[10] >= 128 ? 3 * 2 ^ (lsd[10] % 8 + 1) : 0
      state = "block"
    } else if (state == "block") {
      if (b == 44) { state = "descriptor"; got = 0 }
      else if (b == 33) state = "label"
      else ended = 1  # the trailer, or bytes no decoder reads further
    } else if (state == "descriptor") {
      d[got++] = b
      if (got < 9) return
      w = d[0] + 256 * d[1] + d[4] + 256 * d[5]
      h = d[2] + 256 * d[3] + d[6] + 256 * d[7]
      seen[size(w, h)] = 1
      frames++
      skip = d[8] >= 128 ? 3 * 2 ^ (d[8] % 8 + 1) : 0
      state = "code size"
    } else if (state == "code size" || state == "label") {
      state = "data"
    } else if (state == "data") {
      if (b == 0) state = "block"
      else skip = b
    }
  }
  $1 == "@" {
    if (id != "") answer(id " ")
    id = $2; format = $3; count = $4; base = 0
    n = 0; split("", x); state = ""; head = 0; skip = 0; split("", seen); frames = 0; ended = 0; total = 0
    next
  }
  format == "gif" {
    if (ended) next
    for (k = 1; k <= NF; k++) {
      if (skip > 0) {
        if (k + skip > NF) { skip -= NF - k + 1; break }
        k += skip
        skip = 0
      }
      gif($k)
      if (ended) { if (id == "") exit; next }
    }
    total += NF
    next
  }
  { for (k = 1; k <= NF; k++) x[n++] = $k }
  END { answer(id == "" ? "" : id " ") }
  function answer(prefix,   s) {
    if (format == "gif") {
      # A walk cut by the window before the first frame leaves the canvas to a decoder.
      if (!ended && total >= count && frames == 0) return
      for (s in seen) print prefix s
      return
    }
    if (format == "png" && n >= 24) s = size(be(16, 4), be(20, 4))
    else if (format == "bmp" && n >= 26) s = le(14, 4) == 12 ? size(le(18, 2), le(20, 2)) : size(abs32(le(18, 4)), abs32(le(22, 4)))
    else if (format == "jpg") s = jpeg()
    else if (format == "webp") s = webp()
    else if (format ~ /^p[pgbf]m$/) s = pnm()
    else if (format == "tga" && n >= 18) s = size(le(12, 2), le(14, 2))
    else if (format == "psd" && n >= 22) s = size(be(18, 4), be(14, 4))
    if (s != "") print prefix s
  }'
}

# picture_over_ceiling "WIDTH HEIGHT"...: the first "WIDTH x HEIGHT" of the sizes given (a
# frame each) that passes a ceiling, and status 0; status 1 when none does. The numbers
# are compared as whole numbers of any length (a number of more than five digits passes
# the side's ceiling), never as floating point, and the area only of sides within it. What a
# tool printed in a box is split at blanks, never globbed (this runs in a subshell).
picture_over_ceiling() {
  set -f
  set -- $*
  while [ $# -ge 2 ]; do
    case $1$2 in
    '' | *[!0-9]*) ;;
    *)
      ceiling_w=$1 ceiling_h=$2
      while case $ceiling_w in 0?*) ;; *) false ;; esac; do ceiling_w=${ceiling_w#0}; done
      while case $ceiling_h in 0?*) ;; *) false ;; esac; do ceiling_h=${ceiling_h#0}; done
      if [ ${#ceiling_w} -gt 5 ] || [ ${#ceiling_h} -gt 5 ] || [ "$ceiling_w" -gt $MAX_PICTURE_SIDE ] ||
        [ "$ceiling_h" -gt $MAX_PICTURE_SIDE ] || [ $((ceiling_w * ceiling_h)) -gt $MAX_PICTURE_AREA ]; then
        printf '%s x %s' "$ceiling_w" "$ceiling_h"
        return 0
      fi ;;
    esac
    shift 2
  done
  return 1
}

# fallback_picture_size FORMAT INPUT: the size that libvips (the formats it reads) or
# ImageMagick (the others, its first frame) reads from INPUT's header in the box, without
# decoding the picture; INPUT is a path there.
fallback_picture_size() {
  case $1 in
  png | gif | webp | tiff | jxl | jpg | avif | heic | heif | jp2 | ppm | pgm | pbm | pfm)
    boxed vipsheader -- "$2" 2>/dev/null </dev/null |
      sed -n 's/^[^:]*: \([0-9]*\)x\([0-9]*\) .*/\1 \2/p' ;;
  *)
    boxed identify-im6.q16 -ping -format '%w %h\n' "$(magick_coder "$1"):$2[0]" 2>/dev/null </dev/null |
      sed -n '1s/^\([0-9][0-9]*\) \([0-9][0-9]*\)$/\1 \2/p' ;;
  esac
}

# check_picture_size FORMAT INPUT NAME: fails, naming NAME, when the picture states a size over
# the ceilings. Only its header is read, nothing is decoded: as bytes by header_size from the
# file the box sees as INPUT (box_input's opened file, or INPUT itself when the wrapper made
# it), else by libvips or ImageMagick in the box from INPUT, a path there.
check_picture_size() {
  # The bytes the box will see: box_input's file for its INPUT, else the wrapper's own file.
  if [ "$2" = "${INPUT-}" ]; then size=$(header_size "$1" "$INPUT_FILE"); else size=$(header_size "$1" "$2"); fi
  if [ -n "$size" ]; then
    :
  elif [ "$1" = ico ]; then
    return 0  # an icon is 256 pixels a side at most
  else
    size=$(fallback_picture_size "$1" "$2")
  fi
  # With no size, the tool that converts it says what is wrong with it.
  size=$(picture_over_ceiling "$size") || return 0
  die "\`$(basename -- "$3")\` is too large to convert ($size pixels)"
}

# The most pixels an animation decoded whole may hold, every frame's canvas counted: ten
# seconds of 1280 x 720 at 30 frames a second is 276,480,000. A few bytes can state a
# thousand frames of a large canvas, and each costs its whole canvas to decode and encode.
MAX_ANIMATION_AREA=400000000

# check_animation_size FORMAT INPUT NAME: for a GIF or WebP whose every frame a tool decodes,
# fails, naming NAME, when its canvas passes a picture's ceilings or its frames together pass
# MAX_ANIMATION_AREA; sets ANIMATION_CANVAS to "WIDTH HEIGHT", what the result must measure.
# libvips reads the canvas and the number of frames from the headers of INPUT (a path in
# the box) as its loader will, without decoding a frame.
check_animation_size() {
  animation=$(boxed vipsheader -a -- "$2" </dev/null) || die "cannot read $(basename -- "$3")"
  # The size comes first, before any field of the file's own; a still WebP states no number of
  # frames. What the box printed is split at blanks, never globbed.
  set -f
  set -- "$1" "$2" "$3" $(printf '%s\n' "$animation" | awk '
    NR == 2 && $1 == "width:" { w = $2 }
    NR == 3 && $1 == "height:" { h = $2 }
    $1 == "n-pages:" { n = $2; pages++ }
    END { if (pages <= 1) print w, h, pages ? n : 1 }')
  set +f
  { [ $# -eq 6 ] && box_checked number "$4" && box_checked number "$5" && box_checked number "$6"; } ||
    die "cannot read $(basename -- "$3")"
  case " $4 $5 $6" in *' '0*) die "cannot read $(basename -- "$3")" ;; esac
  ANIMATION_CANVAS="$4 $5"
  size=$(picture_over_ceiling "$4 $5") && die "\`$(basename -- "$3")\` is too large to convert ($size pixels)"
  [ $(($4 * $5 * $6)) -le $MAX_ANIMATION_AREA ] ||
    die "\`$(basename -- "$3")\` is too large to convert ($6 frames of $4 x $5 pixels: more than $MAX_ANIMATION_AREA pixels in all)"
}

# check_animation_result FORMAT FILE NAME: fails, naming NAME, unless the GIF or WebP FILE
# that a box wrote states the canvas ANIMATION_CANVAS (libvips writes a picture one pixel
# high, and says no more than a warning, when the frames together pass its largest side).
check_animation_result() {
  box_file "$2"
  case $1 in
  gif) set -- "$@" $(od -A n -t u1 -j 6 -N 4 -- "$2" 2>/dev/null) ;;
  webp) set -- "$@" $(header_size webp "$2") ;;
  esac
  if [ $# -eq 7 ]; then
    set -- "$1" "$2" "$3" $(($4 + 256 * $5)) $(($6 + 256 * $7))
  fi
  [ "${4-} ${5-}" = "$ANIMATION_CANVAS" ] ||
    die "cannot convert \`$(basename -- "$3")\`: the converter gave a picture of ${4:-?} x ${5:-?} pixels, not the animation's ${ANIMATION_CANVAS% *} x ${ANIMATION_CANVAS#* }"
}

# check_document_picture FILE NAME: fails, naming the document NAME, when FILE, a picture
# that a box wrote out of it into the work folder, states a size over the ceilings. FILE is
# data: only a regular file reached through no link is read, and its content names its format.
# The formats whose header is read here, and TIFF by libvips in the box, are checked; a
# typesetter's other formats (SVG, WMF, EMF, ...) are left to its memory bound.
check_document_picture() {
  box_checked path "$1" && [ -f "$1" ] || return 0
  picture_format=$(detect_format "$1")
  case $picture_format in
  png | jpg | gif | bmp | webp | ppm | pgm | pbm | pfm | tga | psd | tiff) ;;
  *) return 0 ;;
  esac
  size=$(header_size "$picture_format" "$1")
  [ -n "$size" ] || size=$(fallback_picture_size "$picture_format" "$1")
  size=$(picture_over_ceiling "$size") || return 0
  die "\`$(basename -- "$2")\` holds a picture that is too large to convert ($size pixels)"
}

# check_document_pictures FOLDER NAME: check_document_picture for every file of FOLDER, a
# folder that a box wrote in the work folder, read together: a program started for each
# picture would cost more than the conversion (a document may pack hundreds). One program
# reads the first 4 KiB of each regular file reached through no link (its name without a
# control character, as box_checked takes a path), one tells their formats and one reads
# their headers. A picture whose size is not found in those bytes (a JPEG's frame header
# further on, a GIF past them, a TIFF, which libvips reads) is then checked by itself.
check_document_pictures() {
  box_checked path "$1" && [ -d "$1" ] || return 0
  if ! command -v python3 >/dev/null 2>&1; then
    for picture in "$1"/*; do check_document_picture "$picture" "$2"; done
    return 0
  fi
  # "@ ID EXT" and the bytes in hex, for each file; "ID SIZE NAME" in the list.
  python3 -c '
import os, re, stat, sys
folder, heads = os.fsencode(sys.argv[1]), sys.argv[2]
with open(heads + ".x", "wb") as hexes, open(heads + ".list", "wb") as listing:
    for number, name in enumerate(sorted(os.listdir(folder)), 1):
        if re.search(rb"[\x00-\x1f\x7f]", name):
            continue
        try:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            status = os.fstat(fd)
            if not stat.S_ISREG(status.st_mode):
                continue
            head = os.pread(fd, 4096, 0)
        finally:
            os.close(fd)
        ext = name[1:] if name.startswith(b".") else name
        ext = ext.rsplit(b".", 1)[1].lower() if b"." in ext else b""
        if not re.fullmatch(rb"[a-z0-9]+", ext):
            ext = b""
        hexes.write(b"@ %d %s\n %s\n" % (number, ext, head.hex(" ").encode()))
        listing.write(b"%d %d %s\n" % (number, status.st_size, name))
' "$1" "$CTL/heads" || die "cannot read the pictures of $(basename -- "$2")"
  detect_format_of_bytes '' <"$CTL/heads.x" >"$CTL/heads.formats" || die "cannot read the pictures of $(basename -- "$2")"
  # The headers read from these bytes, as header_size reads them: a GIF only when they hold
  # all of it, a JPEG's walk from its start. The pictures of the formats checked that are
  # not read here are named in heads.alone; those read here, in heads.asked.
  HEADS=$CTL/heads awk '
  BEGIN {
    alone = ENVIRON["HEADS"] ".alone"; asked_list = ENVIRON["HEADS"] ".asked"
    for (k = 0; k < 256; k++) decimal[sprintf("%02x", k)] = k
    split("png 64 bmp 64 webp 64 tga 64 psd 64 ppm 4096 pgm 4096 pbm 4096 pfm 4096 jpg 4096", w, " ")
    for (k = 1; k in w; k += 2) window[w[k]] = w[k + 1]
    printf "" >alone
    printf "" >asked_list
  }
  FILENAME == ARGV[1] { format[$1] = $2; next }
  FILENAME == ARGV[2] { size[$1] = $2; name = $0; sub(/^[^ ]* [^ ]* /, "", name); names[$1] = name; next }
  $1 == "@" {
    id = $2; f = format[id]; count = 0
    if (f in window) count = window[f]
    else if (f == "gif" && size[id] <= 4096) count = 262144
    else if (f == "gif" || f == "tiff") print names[id] >alone
    if (count) { print "@ " id " " f " " count; print id " " names[id] >asked_list }
    next
  }
  count {
    line = ""
    for (k = 1; k <= NF && k <= count; k++) line = line " " decimal[$k]
    print line
    count = 0
  }' "$CTL/heads.formats" "$CTL/heads.list" "$CTL/heads.x" |
    header_of_bytes '' 0 0 >"$CTL/heads.sizes" || die "cannot read the pictures of $(basename -- "$2")"
  # The sizes found; a picture asked for whose size was not found is checked by itself.
  sizes=$(HEADS=$CTL/heads awk '
  BEGIN { alone = ENVIRON["HEADS"] ".alone" }
  FILENAME == ARGV[1] { name = $0; sub(/^[^ ]* /, "", name); asked[$1] = name; next }
  $2 == "at" { next }
  { found[$1] = 1; print $2 " " $3 }
  END { for (id in asked) if (!(id in found)) print asked[id] >>alone }' "$CTL/heads.asked" "$CTL/heads.sizes") ||
    die "cannot read the pictures of $(basename -- "$2")"
  if size=$(picture_over_ceiling "$sizes"); then
    die "\`$(basename -- "$2")\` holds a picture that is too large to convert ($size pixels)"
  fi
  while IFS= read -r picture; do
    check_document_picture "$1/$picture" "$2"
  done <"$CTL/heads.alone"
}

# vips_decode FORMAT INPUT OUTPUT: a picture of a detected format read in the box by the
# libvips reader of that format alone (vips copy would let the content pick one, ImageMagick
# included) and written to OUTPUT in the work folder, whose extension and [options] name the
# format written. INPUT is a path in the box (box_input).
vips_decode() {
  case $1 in
  png | gif | webp | tiff | jxl) set -- "${1}load" "$2" "$3" ;;
  jpg) set -- jpegload "$2" "$3" ;;
  avif | heic | heif) set -- heifload "$2" "$3" ;;
  jp2) set -- jp2kload "$2" "$3" ;;
  ppm | pgm | pbm | pfm) set -- ppmload "$2" "$3" ;;
  bmp) set -- magickload "BMP:$2" "$3" ;;
  *) die "unsupported input format: $1" ;;
  esac
  boxed vips "$@"
}

# deliver FILE OUTPUT [empty]: moves FILE, which a boxed step made, onto the output path given
# to the wrapper, with the modes of a new file (a box may set any, set-user-ID included); with
# "empty" an empty FILE is a result too. FILE is opened once without following a link, and
# the output is made from that open file (box_output deliver).
deliver() {
  box_file "$1"
  if [ "${3-}" = empty ]; then box_output deliver --empty "$1" "$2"; else box_output deliver "$1" "$2"; fi
  case $? in
  0) ;;
  2) die "the converter's output $(basename -- "$1") is not a regular file" ;;
  3) die "the converter wrote no output" ;;
  *) die "cannot write $2" ;;
  esac
}

# The format of a file as the program's content detection names it (png, html, mp4, ...):
# the same tests in the same order over its first 4,096 bytes, then its extension; nothing
# when neither tells. A wrapper that serves several source formats learns from it which
# one the program routed, instead of trusting the file name or the tool's own guess. With
# NAME, FILE is a copy of the file NAME: its content and NAME's extension are read.
detect_format() {
  od -A n -v -t x1 -N 4096 -- "$1" 2>/dev/null | detect_format_of_bytes "$(ext_of "${2:-$1}")"
}

# detect_format_of_bytes EXT: detect_format's answer for the bytes on standard input (as od
# writes them, in hex) and the extension EXT. Given "@ ID EXT" lines instead, each one starts
# the first 4,096 bytes of another file, and each answer is "ID FORMAT" (none for a file it
# cannot tell): the formats of many files are told by one program.
detect_format_of_bytes() {
  awk -v ext="$1" '
  function at(o, hex,   parts, m, k) {
    m = split(hex, parts, " ")
    if (o + m > n) return 0
    for (k = 1; k <= m; k++) if (x[o + k - 1] != parts[k]) return 0
    return 1
  }
  function hexof(s,   out, k) {
    out = ""
    for (k = 1; k <= length(s); k++) out = out " " code[substr(s, k, 1)]
    return substr(out, 2)
  }
  function txt(o, s) { return at(o, hexof(s)) }
  # The offset of the first occurrence of s that ends within the first w bytes, or -1.
  function find(s, w,   p, off) {
    p = index(all, " " hexof(s))
    if (p == 0) return -1
    off = (p - 1) / 3
    return off + length(s) <= w ? off : -1
  }
  function skip_bom_space(o, w) {
    if (o == 0 && at(0, "ef bb bf")) o = 3
    while (o < w && (x[o] == "09" || x[o] == "0a" || x[o] == "0c" || x[o] == "0d" || x[o] == "20")) o++
    return o
  }
  # Does the text at o, within the first w bytes, start with s?
  function starts(o, s, w) { return o + length(s) <= w && txt(o, s) }
  # The offset of the first s at or after o that ends within the first w bytes, or -1.
  function find_from(s, o, w,   p, off) {
    p = index(substr(all, 3 * o + 1), " " hexof(s))
    if (p == 0) return -1
    off = o + (p - 1) / 3
    return off + length(s) <= w ? off : -1
  }
  # Past the white space, processing instructions (the XML declaration among them) and
  # comments that may stand before the root of an XML document; w when one runs past w.
  function skip_prolog(w,   o, ends) {
    o = skip_bom_space(0, w)
    for (;;) {
      if (starts(o, "<?", w)) ends = "?>"
      else if (starts(o, "<!--", w)) ends = "-->"
      else return o
      o = find_from(ends, o + (ends == "?>" ? 2 : 4), w)
      if (o < 0) return w
      o = skip_bom_space(o + length(ends), w)
    }
  }
  # An XML document of this root, from the first KiB: past the prolog, the document type
  # names the root or the root element opens there.
  function xml_root(root,   w, o) {
    w = n < 1024 ? n : 1024
    if (find("<" root, w) < 0) return 0
    o = skip_prolog(w)
    return starts(o, "<" root, w) || starts(o, "<!DOCTYPE " root, w)
  }
  function svg() { return xml_root("svg") }
  function fictionbook() { return n >= 12 && xml_root("FictionBook") }
  function html(   w, o, k, c, head) {
    w = n < 512 ? n : 512
    o = skip_prolog(w)
    if (o >= w) return 0
    head = ""
    for (k = o; k < w && k < o + 64; k++) {
      c = x[k]
      if (c >= "41" && c <= "5a") c = lower[c]
      head = head " " c
    }
    head = substr(head, 2)
    return index(head, hexof("<!doctype html")) == 1 || index(head, hexof("<html")) == 1
  }
  function brand(b) {
    if (b == "3g2a" || b == "3gg6" || b == "3gp4" || b == "3gp5" || b == "3gp6") return "3gp"
    if (b == "M4A ") return "m4a"
    if (b == "M4B ") return "m4b"
    if (b == "M4V " || b == "avc1" || b == "dash" || b == "iso2" || b == "isom" || b == "mp41" || b == "mp42") return "mp4"
    if (b == "avif" || b == "avis") return "avif"
    if (b == "crx ") return "cr3"
    if (b == "hevc" || b == "hevx" || b == "heic" || b == "heim" || b == "heis" || b == "heix") return "heic"
    if (b == "mif1" || b == "msf1") return "heif"
    if (b == "qt  ") return "mov"
    return ""
  }
  function text_at(o, len,   k, s) {
    s = ""
    for (k = o; k < o + len && k < n; k++) s = s (x[k] in chr ? chr[x[k]] : "\001")
    return s
  }
  function magic(   c, f, o) {
    if (n < 4) return ""
    if (at(0, "89 50 4e 47 0d 0a 1a 0a")) return "png"
    if (at(0, "ff d8 ff")) return "jpg"
    if (txt(0, "GIF87a") || txt(0, "GIF89a")) return "gif"
    if (txt(0, "BM")) return "bmp"
    if (x[0] == "50" && (x[2] == "09" || x[2] == "0a" || x[2] == "0c" || x[2] == "0d" || x[2] == "20")) {
      c = x[1]
      if (c == "31" || c == "34") return "pbm"
      if (c == "32" || c == "35") return "pgm"
      if (c == "33" || c == "36") return "ppm"
      if (c == "37") return "pam"
      if (c == "46" || c == "66") return "pfm"
    }
    if (txt(0, "qoif")) return "qoi"
    if (at(0, "76 2f 31 01")) return "exr"
    if (txt(0, "DDS ")) return "dds"
    if (txt(0, "#?")) return "hdr"
    if (txt(0, "SIMPLE")) return "fits"
    if (txt(0, "SDPX") || txt(0, "XPDS")) return "dpx"
    if (at(0, "59 a6 6a 95")) return "ras"
    if (at(0, "01 da")) return "sgi"
    if (at(0, "8a 4d 4e 47 0d 0a 1a 0a")) return "mng"
    if (txt(0, "/* XPM */")) return "xpm"
    if (txt(0, "#define")) return "xbm"
    if (x[0] == "0a" && x[1] <= "05" && x[2] <= "01") return "pcx"
    if (txt(128, "DICM")) return "dcm"
    if (txt(0, "FUJIFILMCCD-RAW")) return "raf"
    if (txt(0, "IIRO") || txt(0, "IIRS") || txt(0, "MMOR")) return "orf"
    if (at(0, "49 49 55 00")) return "rw2"
    if (txt(0, "FOVb")) return "x3f"
    if ((txt(0, "II") || txt(0, "MM")) && txt(6, "HEAPCCDR")) return "crw"
    if (at(0, "49 49 2a 00") || at(0, "4d 4d 00 2a")) return n >= 10 && txt(8, "CR") ? "cr2" : "tiff"
    if (at(0, "00 00 00 0c 6a 50 20 20 0d 0a 87 0a")) return "jp2"
    if (txt(0, "icns")) return "icns"
    if (at(0, "00 00 01 00")) return "ico"
    if (txt(0, "8BPS")) return "psd"
    if (at(0, "ff 0a") || at(0, "00 00 00 0c 4a 58 4c 20")) return "jxl"
    if (n >= 12 && txt(0, "RIFF")) {
      if (txt(8, "AVI ")) return "avi"
      if (txt(8, "WAVE")) return "wav"
      if (txt(8, "WEBP")) return "webp"
      if (txt(8, "CDR")) return "cdr"
    }
    if (n >= 12 && txt(4, "ftyp")) {
      f = brand(text_at(8, 4))
      if (f != "") return f
    }
    if (txt(0, "%PDF")) return "pdf"
    if (at(0, "c5 d0 d3 c6")) return "eps"
    if (txt(0, "%!PS")) {
      o = find("EPSF", 64)
      return o >= 0 && o <= 60 ? "eps" : "ps"
    }
    if (svg()) return "svg"
    if (fictionbook()) return "fb2"
    if (txt(60, "BOOKMOBI")) return "mobi"
    if (at(0, "d7 cd c6 9a") || at(0, "01 00 09 00")) return "wmf"
    if (at(0, "01 00 00 00") && txt(40, " EMF")) return "emf"
    if (txt(0, "{\\rtf")) return "rtf"
    if (txt(0, "AT&TFORM")) return "djvu"
    if (at(0, "d0 cf 11 e0 a1 b1 1a e1")) return "ole"
    if (html()) return "html"
    if (at(0, "1a 45 df a3")) return find("webm", n) >= 0 ? "webm" : "mkv"
    if (txt(0, "OggS")) {
      if (find("OpusHead", n) >= 0) return "opus"
      return find("theora", n) >= 0 ? "ogv" : "ogg"
    }
    if (txt(0, "fLaC")) return "flac"
    if (txt(0, "Creative Voice File")) return "voc"
    if (txt(0, "TTA1")) return "tta"
    if (txt(0, "wvpk")) return "wv"
    if (txt(0, "YUV4MPEG2")) return "y4m"
    if (txt(0, "ID3") || at(0, "ff fb") || at(0, "ff f3") || at(0, "ff f2")) return "mp3"
    if (txt(0, "FORM") && txt(8, "AIF") && (txt(11, "F") || txt(11, "C"))) return "aiff"
    if (at(0, "30 26 b2 75 8e 66 cf 11 a6 d9 00 aa 00 62 ce 6c")) return "wmv"
    if (txt(0, "FLV")) return "flv"
    if (txt(0, "caff")) return "caf"
    if (txt(0, ".snd")) return "au"
    if (txt(0, "#!AMR")) return "amr"
    if (at(0, "06 0e 2b 34 02 05 01 01")) return "mxf"
    if (at(0, "00 00 01 ba")) return "mpg"
    if (txt(0, "G") && txt(188, "G")) return "ts"
    if (at(0, "0b 77")) return "ac3"
    o = skip_bom_space(0, n)
    if (starts(o, "WEBVTT", n)) return "vtt"
    if (starts(o, "[Script Info]", n)) return "ass"
    if (at(0, "50 4b 03 04") || at(0, "50 4b 05 06")) {
      if (find("word/", n) >= 0) return "docx"
      if (find("xl/", n) >= 0) return "xlsx"
      if (find("ppt/", n) >= 0) return "pptx"
      if (find("epub+zip", n) >= 0) return "epub"
      if (find("opendocument.text", n) >= 0) return "odt"
      if (find("opendocument.spreadsheet", n) >= 0) return "ods"
      if (find("opendocument.presentation", n) >= 0) return "odp"
      return "zip"
    }
    if (at(0, "52 61 72 21 1a 07")) return "rar"
    if (at(0, "37 7a bc af 27 1c")) return "7z"
    if (at(0, "1f 8b")) return "gz"
    if (txt(0, "BZh")) return "bz2"
    if (at(0, "fd 37 7a 58 5a 00")) return "xz"
    if (at(0, "28 b5 2f fd")) return "zst"
    if (at(0, "04 22 4d 18")) return "lz4"
    if (txt(0, "MSCF")) return "cab"
    if (txt(0, "xar!")) return "xar"
    if (txt(0, "070707") || txt(0, "070701") || txt(0, "070702") || at(0, "c7 71") || at(0, "71 c7")) return "cpio"
    if (txt(2, "-l") && (txt(4, "z") || txt(4, "h"))) return "lzh"
    if (at(0, "60 ea")) return "arj"
    if (txt(0, "WARC/")) return "warc"
    if (n >= 263 && txt(257, "ustar")) return "tar"
    return ""
  }
  # A content result that the extension may name more exactly.
  function refine(f) {
    if (f == "ole" && (ext == "doc" || ext == "xls" || ext == "ppt")) return ext
    if (f == "wmv" && ext == "wma") return ext
    if (f == "mpg" && ext == "vob") return ext
    if (f == "zip" && (ext == "cbz" || ext == "cbc" || ext == "htmlz")) return ext
    if (f == "rar" && ext == "cbr") return ext
    if ((f == "pdf" || f == "ps" || f == "eps") && ext == "ai") return ext
    if (f == "tiff" && index(" nef arw dng nrw sr2 srf pef srw 3fr dcr kdc mef mos erf rwl ", " " ext " ")) return ext
    return f
  }
  BEGIN {
    for (k = 32; k < 127; k++) {
      h = sprintf("%02x", k)
      code[sprintf("%c", k)] = h
      chr[h] = sprintf("%c", k)
    }
    for (k = 65; k <= 90; k++) lower[sprintf("%02x", k)] = sprintf("%02x", k + 32)
    # The extension table: alias, then the format when it differs.
    split("png jpg jpeg=jpg gif webp bmp tif=tiff tiff heic heif avif jxl icns ico psd jp2 " \
      "j2k=jp2 jpf=jp2 pbm pgm ppm pnm=ppm pam tga targa=tga pcx sgi rgb=sgi dds exr hdr fits " \
      "fit=fits dpx pfm xpm xbm qoi ras sun=ras wbmp pict pct=pict palm mng dcm dicom=dcm cr2 cr3 " \
      "nef arw dng raf orf rw2 nrw sr2 srf pef srw 3fr dcr kdc mef mos erf rwl crw x3f svg pdf ps " \
      "eps ai cdr wmf emf rtf md markdown=md html htm=html txt text=txt csv tsv tex rst djvu " \
      "djv=djvu doc xls ppt odt ods odp mp4 m4v=mp4 mov m4a m4b mkv webm avi wav mp3 flac ogg " \
      "oga=ogg ogv opus aac aiff aif=aiff ac3 amr caf au snd=au wmv wma flv mpg mpeg=mpg ts m2ts " \
      "mts nut y4m vob 3gp 3g2=3gp mxf w64 voc tta wv srt vtt ass ssa=ass sub zip rar 7z gz tgz=gz " \
      "bz2 xz zst zstd=zst tar lz4 cab lzh lha=lzh xar pkg=xar cpio warc arj docx xlsx pptx epub " \
      "mobi azw azw3 kfx=azw3 fb2 lit pdb htmlz cbz cbr cbc", rows, " ")
    for (k in rows) {
      if (split(rows[k], pair, "=") == 2) table[pair[1]] = pair[2]
      else table[rows[k]] = rows[k]
    }
  }
  $1 == "@" {
    if (id != "") answer(id " ")
    id = $2; ext = $3; n = 0; all = ""; split("", x)
    next
  }
  { for (k = 1; k <= NF; k++) x[n++] = $k; all = all $0 }
  END { answer(id == "" ? "" : id " ") }
  function answer(prefix,   f) {
    f = magic()
    if (f != "") print prefix refine(f)
    else if (ext in table) print prefix table[ext]
  }'
}
