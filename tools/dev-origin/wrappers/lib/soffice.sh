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

# soffice_run DOCUMENT EXT [IMPORT-FILTER [EXPORT-FILTER]]: DOCUMENT, a path in the box,
# converted to EXT in $WORK/out (named as DOCUMENT, with the extension EXT), by the export
# filter given ("csv:FILTER:OPTIONS") or the one LibreOffice picks for EXT. Each run has a profile of its own,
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
    --convert-to "${4:-$2}" --outdir "$WORK/out" "$1"
  soffice_status=$?
  BOX_RW=
  box_folder "$WORK/out"
  [ -s "$WORK/out/$soffice_name.$2" ] && return 0
  box_messages "$CTL/log" >&2
  return 1
}

# check_packed_pictures DOCUMENT NAME: fails, naming NAME, when a picture packed in the zip
# container DOCUMENT (a path in the box) states a size over the ceilings, before LibreOffice
# decodes it. In the box, one program reads the container's list of entries and writes out
# the first MiB of each entry of its media folders (word/, ppt/ and xl/media, Pictures) and of
# each entry named as a picture (an EPUB keeps them anywhere), numbered; their headers are
# read outside, as data, all together. A container whose list cannot be read is refused: the
# pictures it packs could not be checked.
check_packed_pictures() {
  command -v python3 >/dev/null 2>&1 || return 0  # LibreOffice's memory bound still holds
  mkdir "$WORK/packed" || die "cannot make a work folder"
  # The list is zipfile's reading of the central directory, with every name taken as bytes
  # (a name that is not UTF-8 cannot fail it) and no version refused. An entry's bytes are
  # found past its local header and read, stored or deflated (the methods LibreOffice reads),
  # as far as they decode: no check of the entry's own name or of its checksum can leave a
  # picture unread.
  boxed python3 -c '
import os, struct, sys, zipfile, zlib
zipfile._MASK_UTF_FILENAME = 0
zipfile.MAX_EXTRACT_VERSION = 255
FOLDERS = ("word/media/", "ppt/media/", "xl/media/", "Pictures/")
SUFFIXES = (".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tif", ".tiff")
LIMIT = 1 << 20

def head(document, entry):
    document.seek(entry.header_offset)
    local = document.read(30)
    if len(local) < 30 or local[:4] != b"PK\x03\x04":
        return b""
    document.seek(entry.header_offset + 30 + sum(struct.unpack("<HH", local[26:30])))
    if entry.compress_type == zipfile.ZIP_STORED:
        return document.read(min(entry.compress_size, LIMIT))
    if entry.compress_type != zipfile.ZIP_DEFLATED:
        return b""
    inflate, out, left, data = zlib.decompressobj(-15), b"", entry.compress_size, b""
    try:
        while len(out) < LIMIT and not inflate.eof:
            data = inflate.unconsumed_tail
            if not data:
                data = document.read(min(left, 65536))
                left -= len(data)
                if not data:
                    break
            out += inflate.decompress(data, LIMIT - len(out))
    except zlib.error:
        pass
    return out

try:
    with open(sys.argv[1], "rb") as document:
        entries = zipfile.ZipFile(document).infolist()
        number = 0
        for entry in entries:
            name = entry.filename
            if name.endswith("/") or not (name.startswith(FOLDERS) or name.lower().endswith(SUFFIXES)):
                continue
            number += 1
            with open(os.path.join(sys.argv[2], str(number)), "wb") as out:
                out.write(head(document, entry))
except (OSError, zipfile.BadZipFile, ValueError, EOFError, struct.error):
    sys.exit(3)
' "$1" "$WORK/packed" </dev/null ||
    die "\`$(basename -- "$2")\` is damaged: the list of its parts cannot be read"
  check_document_pictures "$WORK/packed" "$2"
}

# csv_separator FILE: the field separator of the CSV FILE, as LibreOffice's filter options
# name it: 44 (comma), 59 (semicolon) or 9 (tab). Over the first 20 records (read as bytes,
# quoted fields skipped, a quoted line break too), the candidate found the same number of
# times in every record wins, the most frequent such one first; failing that, the most
# frequent overall; a file with none of them is read with commas.
csv_separator() {
  head -c 65536 -- "$1" | LC_ALL=C awk '
  BEGIN { split("44 59 9", codes, " "); chars[1] = ","; chars[2] = ";"; chars[3] = "\t"
          quoted = 0; records = 0 }
  {
    line = $0
    sub(/\r$/, "", line)
    if (!quoted && line == "") next
    for (i = 1; i <= length(line); i++) {
      c = substr(line, i, 1)
      if (c == "\"") { quoted = !quoted; continue }
      if (quoted) continue
      for (k = 1; k <= 3; k++) if (c == chars[k]) count[k]++
    }
    if (quoted) next
    records++
    for (k = 1; k <= 3; k++) {
      if (records == 1) first[k] = count[k] + 0
      else if (count[k] + 0 != first[k]) uneven[k] = 1
      total[k] += count[k]
      count[k] = 0
    }
    if (records == 20) exit
  }
  END {
    best = 0
    for (k = 1; k <= 3; k++) if (!uneven[k] && first[k] > 0 && (best == 0 || first[k] > first[best])) best = k
    if (best == 0) for (k = 1; k <= 3; k++) if (total[k] > 0 && (best == 0 || total[k] > total[best])) best = k
    print best == 0 ? 44 : codes[best]
  }'
}

# The CSV options of LibreOffice's spreadsheet filter: SEPARATOR,34 (a double quote
# delimits text),CHARSET,1 (from the first line), with no language and special numbers left
# as text, as LibreOffice reads a CSV when it is given no options. Written: commas, UTF-8.
CSV_FILTER='Text - txt - csv (StarCalc)'
csv_options() { printf '%s,34,%s,1,,0,false,false' "$1" "$2"; }

# soffice_convert INPUT OUTPUT [IMPORT-FILTER]
# A CSV is read as UTF-8 (the system's text is) when it is valid UTF-8, else as Windows-1252,
# the legacy encoding LibreOffice assumes; its separator is found from the file. A CSV is
# written as UTF-8 with commas.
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
  import_filter=${3-}
  if [ "$SOURCE" = csv ] && [ -z "$import_filter" ]; then
    charset=1
    iconv -f UTF-8 -t UTF-8 <"$INPUT_FILE" >/dev/null 2>&1 && charset=76
    import_filter="$CSV_FILTER:$(csv_options "$(csv_separator "$INPUT_FILE")" "$charset")"
  fi
  export_filter=
  [ "$ext" = csv ] && export_filter="csv:$CSV_FILTER:44,34,76,1"
  soffice_run "$document" "$ext" "$import_filter" "$export_filter" ||
    die "LibreOffice could not convert $(basename -- "$2" | sed 's/^\.//') (status $soffice_status)"
  deliver "$WORK/out/document.$ext" "$2"
}
