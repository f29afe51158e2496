# LibreOffice in headless mode, in the box; sourced after common.sh, box.sh, detect.sh and
# pictures.sh.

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
  # A workbook written as CSV sheet by sheet: NAME-SHEET.csv for each sheet.
  if [ "$2" = csv ]; then
    for soffice_out in "$WORK/out/$soffice_name"-*.csv; do
      [ ! -s "$soffice_out" ] || return 0
    done
  fi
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
# frequent overall; a file with none of them is read with commas. When the semicolon splits
# the records evenly, a comma with a digit on both sides is a decimal comma ("12,50;3,20"),
# not a separator.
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
      if (c == "," && substr(line, i - 1, 1) ~ /[0-9]/ && substr(line, i + 1, 1) ~ /[0-9]/) decimal++
    }
    if (quoted) next
    records++
    # Slot 4: the comma again, without the commas that may be decimal ones.
    count[4] = count[1] - decimal
    for (k = 1; k <= 4; k++) {
      if (records == 1) first[k] = count[k] + 0
      else if (count[k] + 0 != first[k]) uneven[k] = 1
      total[k] += count[k]
      count[k] = 0
    }
    decimal = 0
    if (records == 20) exit
  }
  END {
    if (!uneven[2] && first[2] > 0) { first[1] = first[4]; uneven[1] = uneven[4]; total[1] = total[4] }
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

# csv_text NAME: the CSV that LibreOffice reads, from box_input's file (NAME the user's name
# of it), as UTF-8 by the one rule for text (lib/text.sh, sourced here), run in the box: a
# byte-order mark names UTF-16, UTF-32 or UTF-8, else valid UTF-8 is read as it is, else the
# text is Windows-1252. A recoded CSV is a copy in the control folder of at most 256 MiB,
# which the box holds read-only. Sets document (the text's path in the box), csv_file (its
# bytes outside) and charset: 76, UTF-8.
csv_text() {
  . "$PACK_DIR/lib/text.sh"
  text_utf8 text.csv 268435456
  document=$TEXT csv_file=$TEXT_FILE charset=76
}

# workbook_sheet NAME: of the CSV files that LibreOffice wrote for a workbook, one a sheet
# (OUT-SHEET.csv in the work folder's "out"), the one that holds the workbook's cells, in
# workbook_csv. A CSV file holds one sheet, and no sheet is left out unsaid: a workbook with
# cells in more than one sheet fails, naming them in the workbook's order (LibreOffice's log
# says "Writing sheet SHEET -> PATH" as it writes each). Empty sheets count for nothing.
workbook_sheet() {
  workbook_csv=
  workbook_filled=0
  workbook_names=
  for workbook_file in "$WORK/out/$soffice_name"-*.csv; do
    [ -e "$workbook_file" ] || [ -L "$workbook_file" ] || continue
    box_file "$workbook_file"
    [ -n "$workbook_csv" ] || workbook_csv=$workbook_file
    # Cells: any byte but the separators, quotes and line ends.
    [ -n "$(LC_ALL=C tr -d ',"\r\n' <"$workbook_file" | head -c 1)" ] || continue
    workbook_filled=$((workbook_filled + 1))
    workbook_csv=$workbook_file
    workbook_name=${workbook_file#"$WORK/out/$soffice_name"-}
    workbook_name=${workbook_name%.csv}
    if box_checked text "$workbook_name"; then
      workbook_line=$(grep -a -n -x -F -- "Writing sheet $workbook_name -> $workbook_file" "$CTL/log" | head -n 1)
    else
      workbook_name='(a name that cannot be shown)' workbook_line=
    fi
    workbook_names="$workbook_names${workbook_line%%:*}	\`$workbook_name\`
"
  done
  [ -n "$workbook_csv" ] || die "LibreOffice wrote no sheet of $(basename -- "$1")"
  [ "$workbook_filled" -le 1 ] && return 0
  workbook_names=$(printf '%s' "$workbook_names" | sort -n | cut -f 2- | sed -e ':a' -e 'N;$!ba' -e 's/\n/, /g')
  die "\`$(basename -- "$1")\` has cells in $workbook_filled sheets ($workbook_names), and a CSV file holds one sheet: nothing was converted, so that no sheet is lost. Keep only the sheet you want in the workbook, then convert it again (xlsx and ods hold every sheet)."
}

# soffice_convert INPUT OUTPUT [IMPORT-FILTER]
# A CSV is read as csv_text gives it, with the separator found from the text. A CSV is
# written as UTF-8 with commas, from the one sheet of the workbook that holds cells
# (workbook_sheet).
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
    csv_text "$1"
    import_filter="$CSV_FILTER:$(csv_options "$(csv_separator "$csv_file")" "$charset")"
  fi
  # A workbook to CSV: every sheet written (the last option, -1), each to a file of its own.
  export_filter=
  [ "$ext" = csv ] && export_filter="csv:$CSV_FILTER:44,34,76,1,,0,true,true,true,false,false,-1"
  soffice_run "$document" "$ext" "$import_filter" "$export_filter" ||
    die "LibreOffice could not convert $(basename -- "$2" | sed 's/^\.//') (status $soffice_status)"
  if [ "$ext" = csv ]; then
    workbook_sheet "$1"
    deliver "$workbook_csv" "$2"
  else
    deliver "$WORK/out/$soffice_name.$ext" "$2"
  fi
}
