# Shared by the wrapper programs of the development packs; sourced first, never run. It holds
# what every wrapper needs and nothing that starts a program when sourced: the pack's folder,
# die and need, a path's extension, and the MC_ settings read as numbers and OCR languages.
# A wrapper then sources the files of the subjects it uses: box.sh (its work folder and the
# box its tools run in, always), detect.sh (the format of a file, as the program detects it)
# and pictures.sh (picture headers, size ceilings, flattening, a document's pictures; it
# needs detect.sh).
#
# A wrapper is started with its arguments and the MC_ variables; it writes only to the
# output path it was given (and to a private work folder that it removes), reports failures
# on standard error and exits with a non-zero status. The archive wrappers, whose output is
# a folder or an archive that must land whole, keep that work beside it, hidden.
#
# A file to convert may come from anywhere, so a wrapper treats it as data: its tool reads
# the format that the program detected (not one that the file's name or its content would
# pick) and runs in a box (box.sh) that holds the input alone, with no network, and
# keeps its temporary files in the work folder. A document's pictures are copied in only
# from its own folder.

# The pack's own folder (the wrapper sits in its bin/). Parameter expansion rather than
# dirname and basename: every program started here adds to each conversion's time.
case $0 in */*) BIN_DIR=${0%/*} ;; *) BIN_DIR=. ;; esac
case $BIN_DIR in
*/./* | */../* | *//*) PACK_DIR=$(CDPATH= cd -- "$BIN_DIR/.." && pwd) ;;
/?*/bin) PACK_DIR=${BIN_DIR%/bin} ;;
*) PACK_DIR=$(CDPATH= cd -- "$BIN_DIR/.." && pwd) ;;
esac
WRAPPER=${0##*/}

# shown TEXT: sets SHOWN to TEXT as the program shows a name in a message: every control
# character escaped ("\n", "\t", "\r", "\x1b", "\u{85}"), so that a file's name can neither
# start a line of its own (a forged note) nor drive the terminal. A text of printable ASCII
# alone starts no program.
shown() {
  case $1 in
  *[!\ -~]*)
    SHOWN=$(SHOWN_TEXT=$1 LC_ALL=C awk 'BEGIN {
      for (i = 1; i < 256; i++) code[sprintf("%c", i)] = i
      text = ENVIRON["SHOWN_TEXT"]; n = length(text); out = ""
      for (i = 1; i <= n; i++) {
        c = substr(text, i, 1); b = code[c]; next_b = code[substr(text, i + 1, 1)]
        if (c == "\n") out = out "\\n"
        else if (c == "\t") out = out "\\t"
        else if (c == "\r") out = out "\\r"
        else if (b < 32 || b == 127) out = out sprintf("\\x%02x", b)
        else if (b == 194 && next_b >= 128 && next_b < 160) { out = out sprintf("\\u{%02x}", next_b); i++ }
        else out = out c
      }
      printf "%s", out
    }') ;;
  *) SHOWN=$1 ;;
  esac
}

die() {
  shown "$*"
  printf '%s: %s\n' "$WRAPPER" "$SHOWN" >&2
  exit 1
}

# note TEXT...: tells the user, on standard error, what a conversion that succeeds left out or
# changed. `vantorix` shows the lines that begin with exactly "note: " once the output is
# written (and no other line of a successful run), so the text is one line: its arguments
# joined by spaces, shown as names are (shown). With NOTES_HELD set (even empty), the line is
# added to it instead, for a wrapper that says its notes only once it has succeeded.
note() {
  shown "$*"
  if [ -n "${NOTES_HELD+held}" ]; then
    NOTES_HELD="${NOTES_HELD}note: $SHOWN
"
  else
    printf 'note: %s\n' "$SHOWN" >&2
  fi
}

# note_left KIND TEXT...: a note of what the conversion left out, of the inventory's KIND
# (lib/inventory.py: pages, exif, xmp, icc, text, alpha, depth, audio, video, subtitles,
# attachments, covers, chapters, channels, tags, languages, words, pictures, links, footnotes,
# tables, headings, headers, language, sheets, cells, formulas, comments, notes): the comparison of
# source and output that every delivery makes (inventory_compare) says no more of that kind.
note_left() {
  NOTES_LEFT="${NOTES_LEFT-} $1"
  [ -z "${CTL-}" ] || [ ! -d "$CTL" ] || printf '%s\n' "$1" >>"$CTL/left"
  shift
  note "$@"
}

need() {
  for tool; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed on this machine"
  done
}

# The extension of a path in lower case ("" when it has none). extension PATH sets EXT to it
# in the wrapper's own shell (a subshell costs time on every conversion).
extension() {
  EXT=${1##*/}
  case $EXT in
  .*.*) EXT=${EXT##*.} ;;
  .*) EXT= ;;
  *.*) EXT=${EXT##*.} ;;
  *) EXT= ;;
  esac
  case $EXT in *[A-Z]*) EXT=$(printf '%s' "$EXT" | tr 'A-Z' 'a-z') ;; esac
}
ext_of() {
  extension "$1"
  printf '%s' "$EXT"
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

# output_name OUTPUT: the name of the output that the user will see: a conversion's output is
# a staging file beside it, ".NAME.PID.N.part.EXT", which the program renames to NAME.EXT
# once the wrapper has ended, so a message names NAME.EXT. The program makes that name
# (stage_output, src/common/staged_output.cpp), for a run of one engine and for the flows
# of many alike; a test of the real engines reads its names back through this function.
output_name() {
  basename -- "$1" | sed 's/^\.\(..*\)\.[0-9][0-9]*\.[0-9][0-9]*\.part\(\..*\)\{0,1\}$/\1\2/'
}
