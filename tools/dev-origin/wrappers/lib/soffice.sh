# LibreOffice in headless mode, in the box; sourced after common.sh.

# boxed_logged LOG COMMAND...: COMMAND in the box with its standard output and error in LOG,
# a file of the control folder; a message of the box itself stays on standard error.
boxed_logged() {
  BOX_LOG=$1
  shift
  boxed "$@"
  boxed_logged_status=$?
  BOX_LOG=
  return "$boxed_logged_status"
}

# soffice_run DOCUMENT EXT [IMPORT-FILTER]: DOCUMENT, a path in the box, converted to EXT in
# $WORK/out (named as DOCUMENT, with the extension EXT). Each run has a profile of its own,
# so that runs at the same time do not meet, and that profile blocks linked content: a
# picture, a section or a cell that a document only links to (a local file or a URL) is
# neither read nor fetched. The profile is made in the control folder and only LibreOffice's
# own box may write it, so no earlier box can lead its writing elsewhere. Fails, showing
# LibreOffice's messages, when there is no output; soffice_status is LibreOffice's status.
soffice_run() {
  # What an earlier box left at "out" goes (remove_tree follows no link); the folder is made anew.
  remove_tree "$WORK/out" && mkdir "$WORK/out" "$CTL/profile" "$CTL/profile/user" ||
    die "cannot make a work folder"
  cat >"$CTL/profile/user/registrymodifications.xcu" <<'XCU' || die "cannot make a work folder"
<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Common/Security/Scripting"><prop oor:name="BlockUntrustedRefererLinks" oor:op="fuse"><value>true</value></prop></item>
</oor:items>
XCU
  soffice_name=${1##*/}
  soffice_name=${soffice_name%.*}
  BOX_RW=$CTL/profile
  boxed_logged "$CTL/log" soffice --headless --norestore --nologo --nolockcheck \
    "-env:UserInstallation=file://$CTL/profile" ${3:+"--infilter=$3"} \
    --convert-to "$2" --outdir "$WORK/out" "$1"
  soffice_status=$?
  BOX_RW=
  box_folder "$WORK/out"
  [ -s "$WORK/out/$soffice_name.$2" ] && return 0
  box_messages "$CTL/log" >&2
  return 1
}

# check_packed_pictures DOCUMENT NAME: fails, naming NAME, when a picture packed in the zip
# container DOCUMENT (a path in the box) states a size over the ceilings, before LibreOffice
# decodes it. In the box, bsdtar lists the container and writes out the first MiB of each
# entry of its media folders (word/, ppt/ and xl/media, Pictures) and of each entry named as
# a picture (an EPUB keeps them anywhere); their headers are read outside, as data.
check_packed_pictures() {
  command -v bsdtar >/dev/null 2>&1 || return 0  # LibreOffice's memory bound still holds
  mkdir "$WORK/packed" || die "cannot make a work folder"
  # An entry is named to bsdtar as a pattern: its *, ?, [ and \ are escaped.
  boxed /bin/sh -c '
    n=0
    bsdtar -tf "$1" 2>/dev/null | while IFS= read -r entry; do
      case $entry in
      */) continue ;;
      word/media/* | ppt/media/* | xl/media/* | Pictures/* | *.[Pp][Nn][Gg] | *.[Jj][Pp][Gg] | \
        *.[Jj][Pp][Ee][Gg] | *.[Gg][Ii][Ff] | *.[Bb][Mm][Pp] | *.[Ww][Ee][Bb][Pp] | *.[Tt][Ii][Ff] | \
        *.[Tt][Ii][Ff][Ff]) ;;
      *) continue ;;
      esac
      n=$((n + 1))
      pattern=$(printf "%s" "$entry" | sed "s/[][*?\\]/\\\\&/g")
      bsdtar -xOf "$1" -- "$pattern" 2>/dev/null | head -c 1048576 >"$2/$n"
    done' sh "$1" "$WORK/packed" </dev/null
  for picture in "$WORK"/packed/*; do
    check_document_picture "$picture" "$2"
  done
}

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
  # LibreOffice names its output after the input, so the input has a plain name in the box.
  if [ "$SOURCE" = rtf ]; then
    # The RTF reader loads the picture of an INCLUDEPICTURE field itself, past the profile's
    # block, from any path or URL; renamed, the field shows the result stored with it.
    LC_ALL=C sed 's/[Ii][Nn][Cc][Ll][Uu][Dd][Ee][Pp][Ii][Cc][Tt][Uu][Rr][Ee]/IGNOREDPICTURE/g' \
      -- "$1" >"$WORK/document.rtf" || die "cannot read $1"
    document=$WORK/document.rtf
    BOX_SUBJECT=${1##*/}
  else
    box_input "$1" "document.$SOURCE"
    document=$INPUT
  fi
  case $SOURCE in docx | odt | pptx | odp | xlsx | ods | epub) check_packed_pictures "$document" "$1" ;; esac
  soffice_run "$document" "$ext" "${3-}" ||
    die "LibreOffice could not convert $(basename -- "$2" | sed 's/^\.//') (status $soffice_status)"
  deliver "$WORK/out/document.$ext" "$2"
}
