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
  # What an earlier box left at "out", and an earlier run's profile, go (remove_tree follows no
  # link); the folders are made anew.
  remove_tree "$WORK/out" "$CTL/profile" && mkdir "$WORK/out" "$CTL/profile" "$CTL/profile/user" ||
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

# check_packed_pictures DOCUMENT NAME [TEXT-IN-ALL]: fails, naming NAME, when the zip
# container DOCUMENT (a path in the box) holds more than a reader can take, or a picture that
# states a size over the ceilings, before LibreOffice or pandoc reads any of it. In the box,
# one program reads the container's list of entries and inflates every entry to its end,
# however small its list says it is (the readers inflate the stream, whatever the list
# says): no part that is not a picture or other media (markup, text, anything else) may pass
# PACKED_TEXT (64 MiB), all of them together TEXT-IN-ALL (PACKED_TEXT_ALL, 256 MiB, unless
# the caller gives less), and all parts together PACKED_READ (1 GiB): a docx of 64 MiB of
# blanks made pandoc hold 500 MB, one of 250 MB LibreOffice past 780 MB and pandoc 1.2 GB.
# A part is a picture, or other media, by its first bytes, whatever its name. The program writes out, numbered, the bytes
# that the header readers use of each picture: each entry whose first bytes are those of a
# format check_document_picture reads, and each entry of a media folder (word/, ppt/ and
# xl/media, Pictures) or named as a picture. Their headers are read outside, as data, all
# together (check_document_pictures). What a few bytes of a document make it write is
# bounded: a picture gives its first 4 KiB (which tell its format and hold the size of
# most), a GIF its first 256 KiB (the frames the reader walks), a TIFF its first MiB (its
# directory may lie anywhere in it), and a JPEG the start of the file and its frame header
# alone, found by walking its segments over its first MiB (one header of a few bytes,
# wherever the segments before it put it). At most PACKED_PICTURES pictures are written
# out and PACKED_WRITTEN bytes in all; a document past a bound is refused, as is one whose
# entries overlap or repeat (a thousand entries of one run of bytes would each be written
# out and inflated), and one whose list cannot be read: what it packs could not be checked.
PACKED_PICTURES=10000
PACKED_WRITTEN=134217728
PACKED_READ=1073741824
PACKED_TEXT=67108864
PACKED_TEXT_ALL=268435456
check_packed_pictures() {
  command -v python3 >/dev/null 2>&1 || return 0  # LibreOffice's memory bound still holds
  mkdir "$WORK/packed" || die "cannot make a work folder"
  packed_text_all=${3:-$PACKED_TEXT_ALL}
  # The list is zipfile's reading of the central directory, with every name taken as bytes
  # (a name that is not UTF-8 cannot fail it) and no version refused. An entry's bytes are
  # found past its local header and read, stored or deflated (the methods the readers
  # take), as far as they decode: no check of the entry's own name or of its checksum can
  # leave a part unread. Exit status: 3, the list cannot be read; 4, entries overlap or
  # repeat; 5, more pictures than PICTURES; 6, more to write than WRITTEN; 7, a part over
  # TEXT; 8, the parts over TEXT-IN-ALL together; 9, more than READ in all.
  boxed python3 -c '
import os, struct, sys, zipfile, zlib
zipfile._MASK_UTF_FILENAME = 0
zipfile.MAX_EXTRACT_VERSION = 255
FOLDERS = ("word/media/", "ppt/media/", "xl/media/", "Pictures/")
SUFFIXES = (".png", ".jpg", ".jpeg", ".gif", ".bmp", ".webp", ".tif", ".tiff")
HEAD, GIF_HEAD, TIFF_HEAD, JPEG_HEAD, JPEG_WALK = 4096, 262144, 1 << 20, 65536, 1 << 20
PICTURES, WRITTEN, READ, TEXT, TEXT_ALL = (int(v) for v in sys.argv[3:8])
read_in_all = text_in_all = 0

# The first bytes of the pictures check_document_picture reads.
PICTURE_MAGIC = (b"\x89PNG\r\n\x1a\n", b"\xff\xd8\xff", b"GIF8", b"BM", b"8BPS", b"II*\x00", b"MM\x00*")
# Of other media, which no reader holds as a tree of its text: video, sound, fonts, vector
# pictures, PDF, OLE objects and packed files.
MEDIA_MAGIC = PICTURE_MAGIC + (b"\x1a\x45\xdf\xa3", b"OggS", b"ID3", b"fLaC", b"\xff\xfb", b"\xff\xf3",
                               b"\x30\x26\xb2\x75", b"\xd7\xcd\xc6\x9a", b"\x01\x00\x09\x00", b"%PDF",
                               b"\xd0\xcf\x11\xe0", b"PK\x03\x04", b"\x00\x01\x00\x00", b"OTTO", b"wOFF",
                               b"wOF2", b"ttcf")

def is_picture(head):
    if head.startswith(PICTURE_MAGIC):
        return True
    if head[:4] == b"RIFF" and head[8:12] == b"WEBP":
        return True
    # The portable maps: "P" and a digit or "f"/"F", then white space.
    return len(head) > 2 and head[0:1] == b"P" and head[1:2] in b"123456fF" and head[2:3] in b" \t\r\n"

def is_media(head):
    return (head.startswith(MEDIA_MAGIC) or head[:4] == b"RIFF" or head[4:8] == b"ftyp" or
            (head[:4] == b"\x01\x00\x00\x00" and head[40:44] == b" EMF") or is_picture(head))

class Bound(Exception):
    pass

class Entry:
    """The bytes of one entry, from START, stored or deflated, as far as they decode."""
    def __init__(self, document, entry, start):
        self.document, self.left = document, entry.compress_size
        self.stored = entry.compress_type == zipfile.ZIP_STORED
        self.inflate = zlib.decompressobj(-15)
        self.usable = start is not None and (self.stored or entry.compress_type == zipfile.ZIP_DEFLATED)
        self.size = 0
        if self.usable:
            document.seek(start)

    def read(self, count):
        global read_in_all
        out = b""
        while self.usable and len(out) < count:
            if self.stored:
                data = self.document.read(min(self.left, count - len(out), 1 << 20))
                self.left -= len(data)
                if not data:
                    break
                out += data
                continue
            data = self.inflate.unconsumed_tail
            if not data:
                data = self.document.read(min(self.left, 65536))
                self.left -= len(data)
                if not data:
                    break
            try:
                out += self.inflate.decompress(data, min(count - len(out), 1 << 20))
            except zlib.error:
                self.usable = False
            if self.inflate.eof:
                self.usable = False
        read_in_all += len(out)
        self.size += len(out)
        if read_in_all > READ:
            raise Bound()
        return out

    def skip(self, limit):
        """Reads on to the end of the entry, or past LIMIT bytes in all; its size then."""
        while self.usable and self.size <= limit:
            if not self.read(1 << 20):
                break
        return self.size

def jpeg_frame(entry, data):
    """The start of a JPEG and its frame header, DATA being its first bytes, found as the
    header reader walks its segments; None when the walk ends first."""
    base, at = 0, 2
    while base + at < JPEG_WALK:
        if at + 9 > len(data):
            if at > len(data):
                entry.read(at - len(data))  # the rest of a segment
                data = b""
            else:
                data = data[at:]
            base, at = base + at, 0
            data += entry.read(HEAD)
            if len(data) < 2:
                return None
        if data[at] != 255:
            return None
        marker = data[at + 1]
        if marker == 255:
            at += 1
        elif 192 <= marker <= 207 and marker not in (196, 200, 204):
            return b"\xff\xd8" + data[at:at + 9] if at + 9 <= len(data) else None
        elif marker == 1 or 208 <= marker <= 215:
            at += 2
        elif at + 4 > len(data):
            return None
        else:
            at += 2 + struct.unpack(">H", data[at + 2:at + 4])[0]
    return None

def written_of(entry_bytes, head):
    """What the header readers use of a picture whose first bytes are HEAD."""
    if head[:3] == b"\xff\xd8\xff":
        head += entry_bytes.read(JPEG_HEAD - len(head))
        return jpeg_frame(entry_bytes, head) or head
    if head[:4] == b"GIF8":
        return head + entry_bytes.read(GIF_HEAD - len(head))
    if head[:4] in (b"II*\x00", b"MM\x00*"):
        return head + entry_bytes.read(TIFF_HEAD - len(head))
    return head

try:
    with open(sys.argv[1], "rb") as document:
        entries = zipfile.ZipFile(document).infolist()
        # Each entry spans its local header, its name and extra field and its data; no two
        # may share a byte or a name.
        starts, spans, names = [], [], set()
        for entry in entries:
            if entry.filename in names:
                sys.exit(4)
            names.add(entry.filename)
            document.seek(entry.header_offset)
            local = document.read(30)
            start, end = None, entry.header_offset + 30
            if len(local) == 30 and local[:4] == b"PK\x03\x04":
                start = end + sum(struct.unpack("<HH", local[26:30]))
                end = start + entry.compress_size
            starts.append(start)
            spans.append((entry.header_offset, end))
        spans.sort()
        for (_, end), (start, _) in zip(spans, spans[1:]):
            if start < end:
                sys.exit(4)
        number = written = 0
        for entry, start in zip(entries, starts):
            name = entry.filename
            if name.endswith("/"):
                continue
            entry_bytes = Entry(document, entry, start)
            head = entry_bytes.read(HEAD)
            if is_picture(head) or name.startswith(FOLDERS) or name.lower().endswith(SUFFIXES):
                number += 1
                if number > PICTURES:
                    sys.exit(5)
                data = written_of(entry_bytes, head)
                written += len(data)
                if written > WRITTEN:
                    sys.exit(6)
                with open(os.path.join(sys.argv[2], str(number)), "wb") as out:
                    out.write(data)
            if is_media(head):
                entry_bytes.skip(READ)
                continue
            size = entry_bytes.skip(TEXT)
            if size > TEXT:
                sys.exit(7)
            text_in_all += size
            if text_in_all > TEXT_ALL:
                sys.exit(8)
except Bound:
    sys.exit(9)
except (OSError, zipfile.BadZipFile, ValueError, EOFError, struct.error):
    sys.exit(3)
' "$1" "$WORK/packed" "$PACKED_PICTURES" "$PACKED_WRITTEN" "$PACKED_READ" "$PACKED_TEXT" "$packed_text_all" </dev/null
  case $? in
  0) ;;
  4) die "\`$(basename -- "$2")\` is damaged: its parts overlap or repeat, so what it packs cannot be checked" ;;
  5) die "\`$(basename -- "$2")\` packs more than $PACKED_PICTURES pictures, more than can be checked before it is converted" ;;
  6) die "\`$(basename -- "$2")\` packs more picture data than can be checked before it is converted" ;;
  9) die "\`$(basename -- "$2")\` is too large to convert: its parts hold more than $((PACKED_READ >> 20)) MiB unpacked in all" ;;
  7) die "\`$(basename -- "$2")\` is too large to convert: a part of it holds more than $((PACKED_TEXT >> 20)) MiB of text unpacked" ;;
  8) die "\`$(basename -- "$2")\` is too large to convert: its parts hold more than $((packed_text_all >> 20)) MiB of text unpacked in all" ;;
  *) die "\`$(basename -- "$2")\` is damaged: the list of its parts cannot be read" ;;
  esac
  check_document_pictures "$WORK/packed" "$2"
}

# csv_separator FILE: "SEPARATOR DECIMAL" for the CSV FILE: its field separator, as
# LibreOffice's filter options name it, 44 (comma), 59 (semicolon) or 9 (tab), and 1 when its
# numbers are written with decimal commas, else 0. Over the first 20 records (read as bytes,
# quoted fields skipped, a quoted line break too), the candidate found the same number of
# times in every record wins, the most frequent such one first; failing that, the most
# frequent overall; a file with none of them is read with commas. When the semicolon or the
# tab splits the records evenly, a comma with a digit on both sides is a decimal comma
# ("12,50;3,20"), not a separator, and a file whose separator is not the comma and that
# holds one has decimal commas.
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
    decimals += decimal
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
    even = (!uneven[2] && first[2] > 0) || (!uneven[3] && first[3] > 0)
    if (even) { first[1] = first[4]; uneven[1] = uneven[4]; total[1] = total[4] }
    best = 0
    for (k = 1; k <= 3; k++) if (!uneven[k] && first[k] > 0 && (best == 0 || first[k] > first[best])) best = k
    if (best == 0) for (k = 1; k <= 3; k++) if (total[k] > 0 && (best == 0 || total[k] > total[best])) best = k
    print (best == 0 ? 44 : codes[best]) " " (even && best > 1 && decimals > 0 ? 1 : 0)
  }'
}

# csv_text_columns FILE SEPARATOR: LibreOffice's column formats ("COLUMN/2/...", 2 being text)
# for the columns of the CSV FILE that hold a number its reading as a number would change:
# an integer with a leading zero ("01234"), one of more than 15 digits (a number keeps 15),
# or one with a plus sign and 7 digits or more (a telephone number). Such a column is read
# as text, whole, as it stands. The first 1,024 columns are judged, over the whole file
# (read as bytes, quoted fields unquoted, a quoted line break too), in bounded memory: each
# line's first 64 KiB, each field's first KiB.
csv_text_columns() {
  LC_ALL=C cut -b 1-65536 <"$1" | LC_ALL=C awk -v code="$2" '
  BEGIN { sep = sprintf("%c", code); quoted = 0; field = ""; column = 1 }
  function judge(text,   digits) {
    if (column > 1024) return
    if (text ~ /^[+-]?[0-9]+$/) {
      digits = text
      sub(/^[+-]/, "", digits)
      if ((digits ~ /^0./) || length(digits) > 15 || (text ~ /^\+/ && length(digits) >= 7)) keep[column] = 1
    }
  }
  {
    line = $0
    sub(/\r$/, "", line)
    if (!quoted && index(line, "\"") == 0) {
      n = split(line, f, sep)
      for (k = 1; k <= n; k++) { column = k; judge(f[k]) }
      next
    }
    if (!quoted) { field = ""; column = 1 } else field = field "\n"
    for (i = 1; i <= length(line); i++) {
      c = substr(line, i, 1)
      if (c == "\"") {
        if (quoted && substr(line, i + 1, 1) == "\"") { field = field c; i++; continue }
        quoted = !quoted
        continue
      }
      if (!quoted && c == sep) { judge(field); field = ""; column++; continue }
      if (length(field) < 1024) field = field c
    }
    if (!quoted) judge(field)
  }
  END {
    out = ""
    for (k = 1; k <= 1024; k++) if (k in keep) out = out (out == "" ? "" : "/") k "/2"
    print out
  }'
}

# csv_options SEPARATOR DECIMAL CHARSET [COLUMNS]: the CSV options of LibreOffice's spreadsheet
# filter: SEPARATOR,34 (a double quote delimits text),CHARSET,1 (from the first line), the
# column formats COLUMNS (csv_text_columns), the language
# whose numbers are read, and special numbers left as text, as LibreOffice reads a CSV when
# it is given no options. The language is never the box's locale, which is the user's: with
# decimal commas (DECIMAL 1), French (1036), whose decimal separator is the comma and whose
# thousands separator is a space, so that "12,50" and "1 234,5" are numbers and "1.234", which
# may be either, stays the text it is; else English (1033), so that "12.50" is a number
# wherever the program runs. Written: commas, UTF-8.
CSV_FILTER='Text - txt - csv (StarCalc)'
csv_options() {
  if [ "$2" = 1 ]; then csv_language=1036; else csv_language=1033; fi
  printf '%s,34,%s,1,%s,%s,false,false' "$1" "$3" "${4-}" "$csv_language"
}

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

# soffice_plain_name PATH: the name of the file PATH without its extension, as a plain name
# that LibreOffice takes for a file and a sheet alike: letters, digits, blanks, "_" and "-"
# (and letters beyond ASCII in a UTF-8 locale), any other character an underscore;
# "document" when that leaves no letter or digit, or the name is not UTF-8 or longer than
# 100 bytes.
soffice_plain_name() {
  plain_name=${1##*/}
  case $plain_name in ?*.*) plain_name=${plain_name%.*} ;; esac
  # LibreOffice reads a name's other bytes in the locale's encoding: as UTF-8, or not at all.
  plain_letters='A-Za-z0-9 _\200-\377-'
  [ "$(locale charmap 2>/dev/null)" = UTF-8 ] || plain_letters='A-Za-z0-9 _-'
  plain_name=$(printf '%s' "$plain_name" | LC_ALL=C tr -c "$plain_letters" '_')
  if [ ${#plain_name} -gt 100 ] || ! printf '%s' "$plain_name" | iconv -f UTF-8 -t UTF-8 >/dev/null 2>&1; then
    plain_name=
  fi
  case $plain_name in
  *[!\ _-]*) printf '%s' "$plain_name" ;;
  *) printf 'document' ;;
  esac
}

# The PDF export's options (LibreOffice's JSON form, opened by the caller and closed after).
PDF_COMMENTS='{"ExportNotes":{"type":"boolean","value":"true"}'
PDF_HIDDEN_SLIDES='"ExportHiddenSlides":{"type":"boolean","value":"true"}'
PDF_NOTES_PAGES='"ExportNotesPages":{"type":"boolean","value":"true"}'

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
  # A sheet read from a CSV is named after the file too, so it is the user's name, as far as
  # a plain name keeps it.
  plain=$(soffice_plain_name "$1")
  if [ "$SOURCE" = rtf ]; then
    # The RTF reader loads the picture of an INCLUDEPICTURE field itself, past the profile's
    # block, from any path or URL; renamed, the field shows the result stored with it.
    LC_ALL=C sed 's/[Ii][Nn][Cc][Ll][Uu][Dd][Ee][Pp][Ii][Cc][Tt][Uu][Rr][Ee]/IGNOREDPICTURE/g' \
      -- "$1" >"$WORK/$plain.rtf" || die "cannot read $1"
    document=$WORK/$plain.rtf
    BOX_SUBJECT=${1##*/}
  else
    box_input "$1" "$plain.$SOURCE"
    document=$INPUT
  fi
  case $SOURCE in docx | odt | pptx | odp | xlsx | ods | epub) check_packed_pictures "$document" "$1" ;; esac
  import_filter=${3-}
  if [ "$SOURCE" = csv ] && [ -z "$import_filter" ]; then
    csv_text "$1"
    set -- "$1" "$2" $(csv_separator "$csv_file")
    import_filter="$CSV_FILTER:$(csv_options "$3" "$4" "$charset" "$(csv_text_columns "$csv_file" "$3")")"
    # A recoded copy is seen under the same name, in a folder of its own.
    if [ "$document" != "$INPUT" ]; then
      box_bind "$csv_file" "$CTL/in/text/$plain.csv"
      document=$CTL/in/text/$plain.csv
    fi
  fi
  # An Excel 97 workbook is read by its own filter, which reads every BIFF version: a damaged
  # one would otherwise be taken for text and convert to a sheet of its bytes.
  [ "$SOURCE" = xls ] && [ -z "$import_filter" ] && import_filter='MS Excel 97'
  # A workbook to CSV: every sheet written (the last option, -1), each to a file of its own.
  # A PDF keeps the comments of a document, a sheet's cells or a slide as annotations, and a
  # presentation's hidden slides, in their places.
  export_filter=
  case $ext:$SOURCE in
  csv:*) export_filter="csv:$CSV_FILTER:44,34,76,1,,0,true,true,true,false,false,-1" ;;
  pdf:docx | pdf:odt | pdf:rtf | pdf:doc) export_filter="pdf:writer_pdf_Export:$PDF_COMMENTS}" ;;
  pdf:xlsx | pdf:ods | pdf:csv | pdf:xls) export_filter="pdf:calc_pdf_Export:$PDF_COMMENTS}" ;;
  pdf:pptx | pdf:odp | pdf:ppt) export_filter="pdf:impress_pdf_Export:$PDF_COMMENTS,$PDF_HIDDEN_SLIDES}" ;;
  esac
  # A presentation whose slides have speaker notes gets the notes pages after the slides.
  case $ext:$SOURCE in
  pdf:pptx | pdf:odp | pdf:ppt)
    if command -v python3 >/dev/null 2>&1 &&
      boxed python3 "$PACK_DIR/lib/speaker-notes.py" "$SOURCE" "$document" </dev/null; then
      export_filter="${export_filter%\}},$PDF_NOTES_PAGES}"
    fi
    ;;
  esac
  if [ "$ext:$SOURCE" = pdf:rtf ] && command -v python3 >/dev/null 2>&1; then
    # LibreOffice's RTF reader gives a link a character style that the document lacks, and its
    # PDF export writes no such link: the RTF is read to ODT, whose links lib/odt-links.py
    # leaves to the default link style, and the PDF typeset from that.
    soffice_run "$document" odt ||
      die "LibreOffice could not convert $(basename -- "$1") to $ext (status $soffice_status)"
    box_file "$WORK/out/$soffice_name.odt"
    boxed python3 "$PACK_DIR/lib/odt-links.py" "$WORK/out/$soffice_name.odt" "$WORK/$soffice_name.odt" </dev/null ||
      die "cannot convert $(basename -- "$1"): the document LibreOffice read of it is too large or cannot be read"
    box_file "$WORK/$soffice_name.odt"
    document=$WORK/$soffice_name.odt
  fi
  soffice_run "$document" "$ext" "$import_filter" "$export_filter" ||
    die "LibreOffice could not convert $(basename -- "$1") to $ext (status $soffice_status)"
  if [ "$ext" = csv ]; then
    workbook_sheet "$1"
    deliver "$workbook_csv" "$2"
  else
    deliver "$WORK/out/$soffice_name.$ext" "$2"
  fi
}
