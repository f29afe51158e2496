# LibreOffice in headless mode; sourced after common.sh.

# soffice_convert INPUT OUTPUT [IMPORT-FILTER]
soffice_convert() {
  need soffice
  ext=$(ext_of "$2")
  case $ext in
  pdf | docx | odt | rtf | doc | xlsx | ods | csv | xls | pptx | odp | ppt | png | jpg | svg) ;;
  *) die "unsupported output format: $ext" ;;
  esac
  source_format "$1"
  make_work_dir
  mkdir -p "$WORK/in" "$WORK/out" "$WORK/profile/user" || die "cannot make a work folder"
  # The run's profile blocks linked content: a picture, a section or a cell that a document
  # only links to (a local file or a URL) is neither read nor fetched.
  cat >"$WORK/profile/user/registrymodifications.xcu" <<'EOF' || die "cannot make a work folder"
<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
EOF
  # LibreOffice names its output after the input, so the input is linked under a plain name.
  document=$WORK/in/document.$SOURCE
  if [ "$SOURCE" = rtf ]; then
    # The RTF reader loads the picture of an INCLUDEPICTURE field itself, past the profile's
    # block, from any path or URL; renamed, the field shows the result stored with it.
    LC_ALL=C sed 's/[Ii][Nn][Cc][Ll][Uu][Dd][Ee][Pp][Ii][Cc][Tt][Uu][Rr][Ee]/IGNOREDPICTURE/g' \
      -- "$1" >"$document" || die "cannot read $1"
  else
    case $1 in /*) path=$1 ;; *) path=$(pwd)/$1 ;; esac
    ln -s -- "$path" "$document" || die "cannot read $1"
  fi
  set -- "$document" "$2" "${3-}"
  filter=
  [ -n "$3" ] && filter="--infilter=$3"
  HOME=$WORK soffice --headless --norestore --nologo --nolockcheck \
    "-env:UserInstallation=file://$WORK/profile" ${filter:+"$filter"} \
    --convert-to "$ext" --outdir "$WORK/out" "$1" >"$WORK/log" 2>&1
  status=$?
  if [ ! -s "$WORK/out/document.$ext" ]; then
    cat "$WORK/log" >&2
    die "LibreOffice could not convert $(basename -- "$2" | sed 's/^\.//') (status $status)"
  fi
  deliver "$WORK/out/document.$ext" "$2"
}
