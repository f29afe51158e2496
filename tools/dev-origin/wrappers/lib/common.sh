# Shared by the wrapper programs of the development packs; sourced, never run.
# A wrapper is started with its arguments and the MC_ variables; it writes only to the
# output path it was given (and to a private work folder that it removes), reports failures
# on standard error and exits with a non-zero status.

# The pack's own folder (the wrapper sits in its bin/). Parameter expansion rather than
# dirname and basename: every program started here adds to each conversion's time.
case $0 in */*) BIN_DIR=${0%/*} ;; *) BIN_DIR=. ;; esac
PACK_DIR=$(CDPATH= cd -- "$BIN_DIR/.." && pwd)
WRAPPER=${0##*/}

die() {
  printf '%s: %s\n' "$WRAPPER" "$*" >&2
  exit 1
}

need() {
  for tool; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is not installed on this machine"
  done
}

# A path that no tool can take for an option: a relative path starting with "-" gets "./".
safe_path() {
  case $1 in
  -*) printf './%s' "$1" ;;
  *) printf '%s' "$1" ;;
  esac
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

# A private work folder, removed when the wrapper ends however it ends.
make_work_dir() {
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/vantorix-wrapper.XXXXXX") || die "cannot make a work folder"
  trap 'rm -rf "$WORK"' EXIT
  trap 'rm -rf "$WORK"; exit 143' TERM
  trap 'rm -rf "$WORK"; exit 130' INT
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

# Moves a finished file onto the output path given to the wrapper.
deliver() {
  [ -s "$1" ] || die "the converter wrote no output"
  mv -f -- "$1" "$2" || die "cannot write $2"
}
