# The format of a file as the program's content detection names it; sourced after
# common.sh (source_format needs nothing else). It promises the program's answer: the same
# tests in the same order over the first 4,096 bytes, then the extension, so that a wrapper
# that serves several source formats runs the reader of the one the program routed, never
# one that the file's name or a tool's own guess would pick.

# The format of a file as the program's content detection names it (png, html, mp4, ...):
# the same tests in the same order over its first 4,096 bytes, then its extension; nothing
# when neither tells. A wrapper that serves several source formats learns from it which
# one the program routed, instead of trusting the file name or the tool's own guess. With
# NAME, FILE is a copy of the file NAME: its content and NAME's extension are read.
detect_format() {
  od -A n -v -t x1 -N 4096 -- "$1" 2>/dev/null | detect_format_of_bytes "$(ext_of "${2:-$1}")"
}

# DETECT_AWK: the awk functions of the detection, shared by every program that tells formats:
# magic() tells a format from the bytes in x[0..n-1] (hex, as od writes them; "all" holds
# them as one line, each byte after a blank), refine(FORMAT) lets the extension ext name it
# more exactly, and detect_init() fills the tables they use, the extensions' among them.
DETECT_AWK='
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
  function detect_init() {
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
'

# detect_format_of_bytes EXT: detect_format's answer for the bytes on standard input (as od
# writes them, in hex) and the extension EXT. Given "@ ID EXT" lines instead, each one starts
# the first 4,096 bytes of another file, and each answer is "ID FORMAT" (none for a file it
# cannot tell): the formats of many files are told by one program.
detect_format_of_bytes() {
  awk -v ext="$1" "$DETECT_AWK"'
  BEGIN { detect_init() }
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

# source_format FILE [NAME]: the source format of a wrapper that reads several: what
# detect_format says, else a refusal. The program chose the route from the same answer.
source_format() {
  SOURCE=$(detect_format "$@")
  [ -n "$SOURCE" ] || die "cannot tell the format of $(basename -- "${2:-$1}")"
}
