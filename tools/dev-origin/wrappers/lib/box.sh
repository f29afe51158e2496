# The wrappers' work folder and the box their tools run in; sourced after common.sh.
# It promises: a work folder that goes when the wrapper ends however it ends (short of
# SIGKILL); every tool run in a box (boxed) that holds the system read-only, the input alone
# and the work folder, with no network, no capabilities, a system call filter and a memory
# bound, and whose every process has ended when boxed returns; nothing a box wrote used
# unchecked (box_checked, box_file, box_folder), nor shown but through its messages
# (box_messages), its standard output included; an output delivered by descriptor, never
# through a path a link could redirect (deliver, lib/box-output.pl); and what a box or an
# archive left removed even where it closed folders to their owner (remove_tree).

# The box's system call filter, found by the first boxed step (box_filter).
BOX_FILTER=

# The wrapper's own standard output, kept on descriptor 9: a box's output that would reach it,
# or the wrapper's standard error, unread passes through the box's messages instead (boxed).
if [ -e /dev/fd/1 ]; then exec 9>&1; else exec 9>/dev/null; fi

# make_work_dir [+NAME]... [FOLDER]: a private work folder, removed when the wrapper ends
# however it ends (short of SIGKILL), with the file PARTIAL when a wrapper names one. The
# folder is made under $TMPDIR, or in FOLDER, where it is hidden; each NAME (a plain relative
# path) is a folder of it made with it, by the same program. It holds two things:
# - $CTL (the folder itself): what the wrapper relies on, its control files: the box's
#   arguments, its start mark, the tools' messages, lists, the wrapper's own TMPDIR ("tmp").
#   No box ever sees it, but for a "step.N" folder each boxed step holds as /tmp and /dev/shm
#   (below), the inputs ("in") and LibreOffice's profile, each at its own path.
# - $WORK ($CTL/work): the box's working folder, at the same path in the box.
# Whatever a box leaves in $WORK is data: the wrapper reads, moves or changes only what
# box_file and box_folder have checked.
make_work_dir() {
  # The clean-up is in place before anything is made, and the folder is made with the stop
  # signals ignored. Its name comes from the kernel's random source, read by the shell (each
  # program started adds to every conversion's time), and it is made with its folders by one
  # mkdir, which fails where that name exists: the name is CTL before it exists, as no one
  # else knows it. Without that source, mktemp names it.
  CTL= WORK=
  trap clean_up EXIT
  trap 'clean_up; exit 143' TERM
  trap 'clean_up; exit 130' INT
  # +NAME: a folder of the control folder made with it (+in, +work/tree).
  work_also=
  while [ $# -gt 0 ]; do
    case $1 in +*) work_also="$work_also ${1#+}" ;; *) break ;; esac
    shift
  done
  if [ $# -gt 0 ]; then
    work_at=$1/.vantorix-wrapper. work_failed="cannot make a work folder in $1"
  else
    work_at=${TMPDIR:-/tmp}/vantorix-wrapper. work_failed="cannot make a work folder"
  fi
  work_id=
  { read -r work_id </proc/sys/kernel/random/uuid; } 2>/dev/null
  case $work_id in
  [0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]-[0-9a-f][0-9a-f][0-9a-f][0-9a-f]-*)
    work_id=${work_id%%-*}${work_id#*-}
    CTL=$work_at${work_id%%-*} ;;
  *) CTL=$(trap '' TERM INT; exec mktemp -u "${work_at}XXXXXX") || die "$work_failed" ;;
  esac
  # The first two boxed steps' /tmp and /dev/shm are made here too (most wrappers box one
  # converter, then the comparison of its output with the input: inventory_compare).
  set -- "$CTL" "$CTL/work" "$CTL/work/home" "$CTL/tmp" "$CTL/step.1" "$CTL/step.1/tmp" "$CTL/step.1/shm" \
    "$CTL/step.2" "$CTL/step.2/tmp" "$CTL/step.2/shm"
  for work_name in $work_also; do set -- "$@" "$CTL/$work_name"; done
  (trap '' TERM INT; umask 077; exec mkdir -- "$@") 2>/dev/null || die "$work_failed"
  WORK=$CTL/work
  : >"$CTL/box" || die "cannot make a work folder"
  TMPDIR=$CTL/tmp TEMP=$CTL/tmp TMP=$CTL/tmp
  export TMPDIR TEMP TMP
}

clean_up() {
  # A folder already removed (deliver, at the end) starts no program.
  [ -z "${CTL-}" ] || { [ ! -e "$CTL" ] && [ ! -L "$CTL" ]; } || remove_tree "$CTL"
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
  [ "${BOX_INPUT_OPENED-}" = "$1" ] || box_input_open "$1"
  box_arg --ro-bind-fd 7 "$CTL/in/$2"
  INPUT=$CTL/in/$2
  INPUT_FILE=/dev/fd/7
  BOX_SUBJECT=${1##*/}
}

# box_input_open PATH: PATH opened on descriptor 7 ahead of box_input PATH, so that what the
# wrapper reads of it before it names it in the box (its format) is read from the file that
# the box will bind (INPUT_FILE).
box_input_open() {
  [ -f "$1" ] || [ -d "$1" ] || die "cannot read $1"
  exec 7<"$1" || die "cannot read $1"
  INPUT_FILE=/dev/fd/7
  BOX_INPUT_OPENED=$1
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
# to that file. Its standard output goes where the caller sends it (a file, a pipe) but where
# that is the wrapper's own standard output or standard error: there it would be shown
# unfiltered, so it goes with the standard error, unless BOX_STDOUT=pass (the progress lines
# that a wrapper passes on to the program). A command that fails for want of memory (as its own last messages say) ends
# the wrapper with "NAME is too large or too complex to convert", NAME being the input's
# (BOX_SUBJECT). BOX_RW, when set, is a folder of $CTL that this one command may write too.
# BOX_TMP_SIZE, when set, makes the box's /tmp and /dev/shm memory file systems of that many
# bytes each, so that the command fills no more of them.
# The box's system calls pass through box_filter's filter.
boxed() {
  if [ -z "${BOX_BWRAP-}" ]; then
    # command -v's search of PATH, in the wrapper's own shell.
    case $- in *f*) box_glob= ;; *) box_glob=1 ;; esac
    set -f
    box_ifs=$IFS
    IFS=:
    for box_dir in $PATH; do
      [ -z "$box_dir" ] || [ -d "$box_dir/bwrap" ] || [ ! -x "$box_dir/bwrap" ] || { BOX_BWRAP=$box_dir/bwrap; break; }
    done
    IFS=$box_ifs
    [ -z "$box_glob" ] || set +f
    [ -n "${BOX_BWRAP-}" ] ||
      die "bubblewrap (bwrap) is not installed on this machine; every converter of the development packs runs in its box"
  fi
  [ -n "${BOX_FILTER-}" ] || box_filter
  box_err=${BOX_ERR:-$CTL/err}
  [ -z "${BOX_LOG-}" ] || box_err=$CTL/err
  if [ -n "${BOX_LOG-}" ]; then
    box_out=log
  elif [ "${BOX_STDOUT-}" != pass ] && { [ /dev/fd/1 -ef /dev/fd/9 ] || [ /dev/fd/1 -ef /dev/fd/2 ]; }; then
    box_out=messages
  else
    box_out=
  fi
  # In the box: the bound (lowered, never raised: a soft bound already tighter stays, and
  # the hard one comes down to the box's), the start mark on descriptor 4, the messages on
  # 5, the log on 8, and the command without the wrapper's descriptors.
  # The soft bound is read from /proc by the shell itself (in bytes; ulimit gives KiB).
  set -- --remount-ro / --chdir "$WORK" -- /bin/sh -c 'box_bound=
    { while read -r box_a box_b box_c box_soft box_rest; do
        [ "$box_a $box_b $box_c" != "Max address space" ] || box_bound=$box_soft
      done </proc/self/limits; } 2>/dev/null
    case $box_bound in
    unlimited | *[!0-9]*) ;;
    "") box_bound=$(ulimit -S -v); [ "$box_bound" = unlimited ] || box_bound=$((box_bound * 1024)) ;;
    esac
    if [ "$box_bound" != unlimited ] && [ "$box_bound" -le $(($0 * 1024)) ]; then ulimit -H -v "$0"; else ulimit -v "$0"; fi 2>/dev/null
    printf x >&4
    case $1 in log) exec >&8 ;; messages) exec >&5 ;; esac
    shift
    exec 2>&5 3<&- 4>&- 5>&- 6<&- 7<&- 8>&- "$@"' "${BOX_MEMORY:-4194304}" "$box_out" "$@"
  # The names of the wrapper's environment, found by the shell itself (each program started
  # here adds to every conversion's time): bwrap starts without them, and the MC_ settings
  # pass into the box. The archive password reaches bsdtar on its standard input, and the
  # folder the program gives an extraction, and how it wants the entries, are the wrapper's
  # own business. A line of a value that looks like an export names nothing that is set, or
  # names a variable that is.
  box_exports=$(export -p)
  box_exported= box_settings=
  case $- in *f*) box_glob= ;; *) box_glob=1 ;; esac
  set -f
  box_ifs=$IFS
  IFS='
'
  for box_line in $box_exports; do
    case $box_line in 'export '*) box_line=${box_line#export } ;; *) continue ;; esac
    box_line=${box_line%%=*}
    case $box_line in '' | *[!A-Za-z0-9_]*) continue ;; esac
    box_exported="$box_exported $box_line"
    case $box_line in MC_*) box_settings="$box_settings $box_line" ;; esac
  done
  IFS=$box_ifs
  [ -z "$box_glob" ] || set +f
  for box_name in LANG LC_ALL LC_CTYPE LC_MESSAGES LC_NUMERIC SAL_USE_VCLPLUGIN QT_QPA_PLATFORM \
    TESSDATA_PREFIX OMP_THREAD_LIMIT $box_settings; do
    case $box_name in MC_ARCHIVE_PASSWORD | MC_WORK_PARENT | MC_EXTRACT_HAND_OVER) continue ;; esac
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
  case $box_step in
  1 | 2) ;;
  *) mkdir "$box_fresh" "$box_fresh/tmp" "$box_fresh/shm" || die "cannot make a work folder" ;;
  esac
  : >"$CTL/keys" || die "cannot make a work folder"
  for box_keys in /proc/keys /proc/key-users; do
    [ ! -e "$box_keys" ] || set -- --ro-bind "$CTL/keys" "$box_keys" "$@"
  done
  box_tmpfs= box_shmfs=
  [ -z "${BOX_TMP_SIZE-}" ] || box_tmpfs="--size $BOX_TMP_SIZE --tmpfs /tmp" box_shmfs="--size $BOX_TMP_SIZE --tmpfs /dev/shm"
  box_status=0
  # bwrap is started with an empty environment: every name the wrapper exports is unset in
  # the shell that becomes it (env -i only should one not go).
  set -- "$BOX_BWRAP" --unshare-all --unshare-user --disable-userns --die-with-parent --new-session \
    --as-pid-1 --cap-drop ALL --clearenv --setenv PATH /usr/local/bin:/usr/bin:/bin --setenv HOME "$WORK/home" \
    --setenv TMPDIR /tmp --setenv TEMP /tmp --setenv TMP /tmp \
    --ro-bind /usr /usr --proc /proc --bind "$box_fresh/tmp" /tmp $box_tmpfs --bind "$WORK" "$WORK" \
    --dev /dev --bind "$box_fresh/shm" /dev/shm $box_shmfs --remount-ro /dev --seccomp 6 --args 3 \
    "$@"
  (
    { for box_name in $box_exported; do unset "$box_name" || exec env -i "$@"; done; } 2>/dev/null
    unset box_name
    # box_read's bound on every file the box writes, in blocks of 512 bytes: lowered, never
    # raised (where the inherited hard bound is lower, it stays).
    if [ -n "${BOX_FILE_LIMIT-}" ]; then
      box_blocks=$(ulimit -S -f)
      [ "$box_blocks" != unlimited ] && [ "$box_blocks" -le $((BOX_FILE_LIMIT / 512)) ] ||
        ulimit -f $((BOX_FILE_LIMIT / 512)) 2>/dev/null || ulimit -S -f $((BOX_FILE_LIMIT / 512)) 2>/dev/null || :
    fi
    exec "$@"
  ) 3<"$CTL/box" 4>"$CTL/started" 5>"$box_err" 6<"$BOX_FILTER" 8>"${BOX_LOG:-/dev/null}" 9>&- || box_status=$?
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

# box_read LIMIT FILE COMMAND...: COMMAND run in the box (boxed) with its standard output in
# FILE, a file of the control folder, of LIMIT bytes at most (a multiple of 512): what a
# wrapper reads of a box (a probe's report, a list, a header) never passes a fixed bound,
# whatever the box prints and however long its lines. The kernel holds the bound: every
# process of the box may write no file past LIMIT bytes (RLIMIT_FSIZE, set in the subshell
# that becomes bwrap, so the box's first process and all it starts inherit it); a write past
# it kills the writer (SIGXFSZ) or fails. So the step ends as soon as it prints that much,
# nothing grows on disk or in memory past LIMIT (its messages included), and a FILE that
# reached LIMIT ends the wrapper with "cannot read NAME: its reading gave more than LIMIT
# bytes", NAME being the user's file (BOX_SUBJECT). The tool's messages are kept, not shown:
# in BOX_ERR when it is set, else in the control folder's read-err. Returns COMMAND's status; FILE is then
# the wrapper's to read, with awk, sed or read, each holding at most LIMIT bytes of it. A
# tool that ignores SIGXFSZ and goes on failing to write runs until the program's time
# limit ends it, its memory bounded as every box's is.
box_read() {
  box_read_limit=$1 box_read_file=$2
  shift 2
  box_read_status=0
  box_read_err=${BOX_ERR-}
  BOX_FILE_LIMIT=$box_read_limit BOX_ERR=${BOX_ERR:-$CTL/read-err}
  boxed "$@" >"$box_read_file" || box_read_status=$?
  BOX_FILE_LIMIT= BOX_ERR=$box_read_err
  box_read_size=$(wc -c <"$box_read_file") || die "cannot make a work folder"
  [ "$box_read_size" -lt "$box_read_limit" ] ||
    die "cannot read \`${BOX_SUBJECT:-the input}\`: the converter printed more than $box_read_limit bytes about it"
  return "$box_read_status"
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
  tail -c 65536 -- "$1" | grep -a -v -i 'warn' | tail -n 5 | BOX_WORK=$WORK awk '{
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
# the box is given as the user's file name (BOX_SUBJECT), shown as names are (shown: a line
# break in it starts no line). Only their first 256 KiB are read (a box may print without
# end, or without a line's end). A line of the tool's that begins as a wrapper's note
# ("note: ", common.sh) is indented, so that no text of the box is shown as the
# conversion's own note.
box_messages() {
  if [ -n "${INPUT-}" ] && [ -n "${BOX_SUBJECT-}" ]; then
    shown "$BOX_SUBJECT"
    box_from=$INPUT box_to=$SHOWN
  else
    box_from= box_to=
  fi
  head -c 262144 -- "$1" | BOX_FROM=$box_from BOX_TO=$box_to awk '{
    line = $0; out = ""
    while (ENVIRON["BOX_FROM"] != "" && (k = index(line, ENVIRON["BOX_FROM"])) > 0) {
      out = out substr(line, 1, k - 1) ENVIRON["BOX_TO"]
      line = substr(line, k + length(ENVIRON["BOX_FROM"]))
    }
    line = out line
    if (substr(line, 1, 5) == "note:") line = "  " line
    print line
  }'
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

# box_checked KIND TEXT: whether TEXT, which a box wrote (a line of a list, a
# tool's report), may be used by the wrapper as a KIND:
# - number: digits alone, at most nine (no arithmetic of the shell overflows);
# - path: a path of the work or control folder, as box_path_plain takes it;
# - text: no control character (a name of the user's folder, or a message, to show).
# The wrapper uses nothing a box wrote unchecked.
box_checked() {
  case $1 in
  number)
    case $2 in '' | *[!0-9]*) return 1 ;; esac
    [ ${#2} -le 9 ] ;;
  path)
    case $2 in *[[:cntrl:]]*) return 1 ;; esac
    box_path_plain "$2" ;;
  text)
    case $2 in *[[:cntrl:]]*) return 1 ;; esac ;;
  *) die "box_checked: unknown kind $1" ;;
  esac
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

# deliver FILE OUTPUT [empty] [last]: moves FILE, which a boxed step made, onto the output path given
# to the wrapper, with the modes of a new file (a box may set any, set-user-ID included); with
# "empty" an empty FILE is a result too. FILE is opened once without following a link, and
# the output is made from that open file (box_output deliver). With "last" (the wrapper's
# last step), the same program then removes the work folder.
deliver() {
  box_file "$1"
  inventory_compare "$1" "$2"
  deliver_empty= deliver_last=
  for deliver_word in "${3-}" "${4-}"; do
    case $deliver_word in empty) deliver_empty=--empty ;; last) deliver_last=1 ;; esac
  done
  if [ -n "$deliver_last" ]; then
    box_output deliver $deliver_empty --remove "$CTL" "$1" "$2"
  else
    box_output deliver $deliver_empty "$1" "$2"
  fi
  case $? in
  0) ;;
  2) die "the converter's output $(basename -- "$1") is not a regular file" ;;
  3) die "the converter wrote no output" ;;
  *) die "cannot write $(output_name "$2")" ;;
  esac
}

# inventory_compare FILE OUTPUT: the box's input and FILE, the output a boxed step made for the
# path OUTPUT, each given an inventory of its family and the two compared (lib/inventory.py,
# in one box, its report bounded as box_read's): what the output holds less of becomes a note,
# unless the wrapper's own note said it (note_left KIND). Only pairs of families that the
# comparison reads start a box: pictures to pictures, documents or slides to pictures, sound
# and video, documents, spreadsheets and presentations among themselves. The source's format
# is the one the program detected (SOURCE), else what the wrapper named the box's input.
inventory_compare() {
  [ -n "${INPUT-}" ] && [ -n "${CTL-}" ] && [ -z "${INVENTORY_OFF-}" ] || return 0
  inventory_source=${SOURCE-}
  if [ -z "$inventory_source" ]; then
    inventory_source=${INPUT##*/}
    case $inventory_source in *.*) inventory_source=${inventory_source##*.} ;; *) return 0 ;; esac
  fi
  inventory_target=${2##*/}
  case $inventory_target in *.*) inventory_target=${inventory_target##*.} ;; *) return 0 ;; esac
  case $inventory_target in *[A-Z]*) inventory_target=$(printf '%s' "$inventory_target" | tr 'A-Z' 'a-z') ;; esac
  case $inventory_target in jpeg) inventory_target=jpg ;; tif) inventory_target=tiff ;; htm) inventory_target=html ;;
    markdown) inventory_target=md ;; m4v) inventory_target=mp4 ;; oga) inventory_target=ogg ;; esac
  inventory_family "$inventory_source"
  inventory_pair=$INVENTORY_FAMILY
  inventory_family "$inventory_target"
  case $inventory_pair:$INVENTORY_FAMILY in
  picture:picture | document:picture | slides:picture | media:media | document:document | \
    sheet:sheet | slides:slides | slides:document) ;;
  *) return 0 ;;
  esac
  # Its reads are linear in what it reads, and bounded; a minute of processor time bounds it
  # all the same. Whatever stops it (a file it cannot read, that bound, a report past its
  # 64 KiB, which Python fails to write) costs the conversion nothing but the comparison.
  # It is boxed as box_read boxes a tool, but for the count of what it printed: its status
  # tells that (each program started adds to every conversion's time). It is imported as a
  # module, whose bytecode the pack holds, and no bytecode is written.
  (
    ulimit -t 60 2>/dev/null
    BOX_FILE_LIMIT=65536 BOX_ERR=${BOX_ERR:-$CTL/read-err}
    boxed /usr/bin/python3 -I -S -B -c \
      'import sys; sys.path.insert(0, sys.argv.pop(1)); import inventory; sys.exit(inventory.main(sys.argv))' \
      "$PACK_DIR/lib" "$inventory_source" "$INPUT" "$inventory_target" "$1" </dev/null >"$CTL/inventory"
  ) 2>/dev/null || return 0
  inventory_left=" ${NOTES_LEFT-} "
  if [ -s "$CTL/left" ]; then
    while read -r inventory_kind; do inventory_left="$inventory_left$inventory_kind "; done <"$CTL/left"
  fi
  while IFS='	' read -r inventory_kind inventory_text; do
    case $inventory_kind in '' | *[!a-z]*) continue ;; esac
    case $inventory_left in *" $inventory_kind "*) continue ;; esac
    box_checked text "$inventory_text" || continue
    case $inventory_text in
    *'{}'*) inventory_text="${inventory_text%%\{\}*}${BOX_SUBJECT:-the input}${inventory_text#*\{\}}" ;;
    esac
    note "$inventory_text"
  done <"$CTL/inventory"
}

# inventory_family FORMAT: sets INVENTORY_FAMILY to the family whose inventory
# lib/inventory.py reads of FORMAT (empty when it reads none).
inventory_family() {
  INVENTORY_FAMILY=
  case $1 in
  png | jpg | gif | webp | tiff | bmp | ppm | pgm | pbm | avif | heic | heif | jxl | jp2 | ico | tga | psd) INVENTORY_FAMILY=picture ;;
  mp4 | mov | mkv | webm | avi | flv | mpg | ts | m2ts | mts | vob | 3gp | ogv | wmv | mxf | nut | mp3 | m4a | \
    m4b | flac | ogg | opus | wav | aiff | wma | aac | ac3 | caf | au | amr | wv | tta | w64 | voc | mka) INVENTORY_FAMILY=media ;;
  pdf | docx | odt | epub | html | md | fb2 | rtf | txt | djvu | doc) INVENTORY_FAMILY=document ;;
  xlsx | ods | csv | xls) INVENTORY_FAMILY=sheet ;;
  pptx | odp | ppt) INVENTORY_FAMILY=slides ;;
  esac
}
