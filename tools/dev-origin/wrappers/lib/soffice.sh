# LibreOffice in headless mode; sourced after common.sh.

# soffice_convert INPUT OUTPUT [IMPORT-FILTER]
soffice_convert() {
  need soffice
  ext=$(ext_of "$2")
  case $ext in
  pdf | docx | odt | rtf | doc | xlsx | ods | csv | xls | pptx | odp | ppt | png | jpg | svg) ;;
  *) die "unsupported output format: $ext" ;;
  esac
  make_work_dir
  mkdir "$WORK/in" "$WORK/out" || die "cannot make a work folder"
  # LibreOffice names its output after the input, so the input is linked under a plain name.
  in_ext=$(ext_of "$1")
  ln -s "$(cd "$(dirname -- "$1")" && pwd)/$(basename -- "$1")" "$WORK/in/document${in_ext:+.$in_ext}" ||
    die "cannot read $1"
  set -- "$WORK/in/document${in_ext:+.$in_ext}" "$2" "${3-}"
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
