# Pictures: their headers read as bytes, the size ceilings, flattening on white, libvips'
# and ImageMagick's readers of a detected format, img2pdf's pages and a document's pictures;
# sourced after common.sh, box.sh and detect.sh. It promises that no picture that states a
# size over the ceilings is decoded (its header is read, never the picture), that each
# picture is read by the reader of the format the program detected, and that what a box
# wrote (a document's pictures, an animation) is read only once box_checked has passed it.

# Whether a picture written as EXT loses its transparency: the format holds none, or (BMP)
# few programs show it. Such a picture is flattened on white first, as it would show on a
# page, rather than keeping the colour that lies under its transparent parts (black, in most
# icons and screenshots).
drops_transparency() {
  case $1 in jpg | jpeg | bmp | ppm | pgm | pbm | pfm | hdr | xbm | wbmp | pict | palm) return 0 ;; esac
  return 1
}

# vips_white FORMAT INPUT NAME: WHITE, white in the samples of a picture of a detected format,
# as libvips' background option takes it: 65535 for 16 bits a sample, else 255. A PNG's depth
# is read from its header bytes, those the box will see, as check_picture_size reads them (a
# file a box left in the work folder only when no link leads to it); formats that may hold
# more than 8 bits, from libvips' reading of INPUT's header in the box.
vips_white() {
  WHITE=255
  case $1 in
  gif | webp | bmp | jpg | ppm | pgm | pbm | pfm) ;;
  png)
    if [ "$2" = "${INPUT-}" ]; then
      set -- "$INPUT_FILE"
    elif box_checked path "$2" && [ -f "$2" ]; then
      set -- "$2"
    else
      return 0
    fi
    set -- $(od -A n -t u1 -j 24 -N 1 -- "$1" 2>/dev/null)
    [ "${1-}" != 16 ] || WHITE=65535 ;;
  *)
    # In the wrapper's own shell: box_read ends the wrapper, not a subshell, on a bound passed.
    box_read $BOX_READ_HEADER "$CTL/header" vipsheader -- "$2" </dev/null
    read -r white_header <"$CTL/header" || :
    case $white_header in *', grey16,'* | *', rgb16,'*) WHITE=65535 ;; esac ;;
  esac
}

# vips_write FORMAT INPUT NAME OUTPUT [OPTIONS]: vips_decode's writing of the picture INPUT
# (NAME as for check_picture_size) to OUTPUT in the work folder, whose extension names the
# format, with libvips' save OPTIONS ("Q=80"). A picture with transparency written to a
# format without it is flattened on white (libvips' own flattening is on black); BMP, which
# libvips writes through ImageMagick with its alpha channel, is made from a flattened PPM.
vips_write() {
  extension "$4"
  vips_ext=$EXT
  vips_opts=${5-}
  if drops_transparency "$vips_ext"; then
    vips_white "$1" "$2" "$3"
    vips_opts="background=$WHITE${vips_opts:+,$vips_opts}"
  fi
  case $vips_ext in
  gif | bmp | ppm)
    # These hold no colour profile: a picture that names one (a camera's Adobe RGB) is turned
    # into sRGB, as every program shows such a file, rather than its numbers kept and its
    # colours changed. Decoded whole first, in libvips' own format, so that the profile is
    # read with the pixels. A picture that names none (libvips then finds no profile for a
    # grey one) is written as it is.
    vips_decode "$1" "$2" "${4%.*}-decoded.v" || return 1
    vips_to=$4${vips_opts:+[$vips_opts]}
    [ "$vips_ext" != bmp ] || vips_to=${4%.*}-flat.ppm[$vips_opts]
    vips_err=${BOX_ERR-}
    BOX_ERR=$CTL/icc-err
    boxed vips icc_transform "${4%.*}-decoded.v" "$vips_to" srgb --embedded || {
      BOX_ERR=$vips_err
      boxed vips copy "${4%.*}-decoded.v" "$vips_to" || return 1
    }
    BOX_ERR=$vips_err
    [ "$vips_ext" != bmp ] || boxed vips copy "${4%.*}-flat.ppm" "$4" ;;
  *) vips_decode "$1" "$2" "$4${vips_opts:+[$vips_opts]}" ;;
  esac
}

# pictures_to_pdf OUTPUT LIST: one PDF page per picture named in the file LIST (a path in the
# box a line: JPEG or PNG), made by img2pdf in the box as its command makes them, but on a
# page at least 3 points a side, the least it writes: a picture smaller than that lies in the
# middle of a page it fits on instead of failing. The pages are read from a file, never passed
# as arguments: thousands of them would pass the system's bound on a command's arguments.
pictures_to_pdf() {
  boxed python3 -c '
import os, sys, img2pdf
def layout(width, height, dpi):
    w, h = img2pdf.px_to_pt(width, dpi[0]), img2pdf.px_to_pt(height, dpi[1])
    return max(w, 3.0), max(h, 3.0), w, h
# MC_PDF_TITLE, MC_PDF_AUTHOR and MC_PDF_SUBJECT, when set: the title, author and subject.
info = {key: os.environ.get("MC_PDF_" + key.upper()) or None for key in ("title", "author", "subject")}
try:
    with open(sys.argv[2], "rb") as listing:
        pages = [line.rstrip(b"\n").decode("utf-8", "surrogateescape") for line in listing if line.strip()]
    with open(sys.argv[1], "wb") as out:
        img2pdf.convert(*pages, layout_fun=layout, outputstream=out, **info)
except Exception as e:
    sys.exit("img2pdf: %s" % e)' "$@"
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

# ImageMagick's coder for a detected picture format. The coder is named in front of the
# input ("TGA:file"), so that ImageMagick reads the format the program routed and never one
# that it guesses from the content (an SVG or MVG file can name other files).
magick_coder() {
  case $1 in
  png | gif | webp | tiff | bmp | avif | ico | psd | ppm | pgm | pbm | pam | tga | pcx | sgi | dds | hdr | \
    dpx | pfm | xpm | xbm | qoi | wbmp | pict | palm | mng | heic | heif | jp2)
    printf '%s' "$1" | tr 'a-z' 'A-Z' ;;
  jpg) printf 'JPEG' ;;
  ras) printf 'SUN' ;;
  *) die "unsupported input format: $1" ;;
  esac
}

# The most a wrapper reads of what a box printed about a picture (box_read): a header line
# of libvips or ImageMagick, and every field libvips reads (its metadata's text included, a
# comment or a description, whose length a file decides).
BOX_READ_HEADER=65536
BOX_READ_FIELDS=1048576

# The largest picture a wrapper decodes: 16,000 pixels a side and 128,000,000 pixels in all,
# as the system's ImageMagick policy allows. A few bytes can state any size, and decoding
# such a picture would fill the memory or the disk.
MAX_PICTURE_SIDE=16000
MAX_PICTURE_AREA=128000000

# header_size FORMAT FILE: "WIDTH HEIGHT" as the header of a PNG, GIF, BMP, JPEG, WebP,
# PNM, TGA or PSD picture states it, read as bytes (no tool parses it); nothing for other
# formats or when it is not found. The numbers are printed whole, however large. A GIF
# gives a line for its logical screen and one for each frame (the frame's offset and size:
# a decoder makes its canvas that large), read over its first 256 KiB; a JPEG's segments are
# walked a few KiB at a time, up to the frame header.
header_size() {
  case $1 in
  png | bmp | webp | tga | psd) header_at "$1" "$2" 0 64 ;;
  ppm | pgm | pbm | pfm) header_at "$1" "$2" 0 4096 ;;
  gif) header_at gif "$2" 0 262144 ;;
  jpg)
    at=0
    for step in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16; do
      found=$(header_at jpg "$2" "$at" 4096)
      case $found in
      'at '*) at=${found#at } ;;
      *) printf '%s' "$found"; return 0 ;;
      esac
    done ;;
  esac
}

# header_at FORMAT FILE OFFSET COUNT: header_size's reading of COUNT bytes from OFFSET; for a
# JPEG whose frame header lies further on, "at OFFSET" of the next segment to read. awk's
# numbers are floating point, exact up to 2^53 (a header holds 32 bits at most), and are
# printed with %.0f, never in awk's short form for large numbers.
header_at() {
  od -A n -v -t u1 -j "$3" -N "$4" -- "$2" 2>/dev/null | header_of_bytes "$1" "$3" "$4"
}

# HEADER_AWK: the awk functions of the header readers, shared by every program that reads
# them: header_of() for the bytes in x[0..n-1] of a picture of the format "format", from
# offset "base", "count" bytes asked for; gif(BYTE) for a GIF, a byte at a time.
HEADER_AWK='
  function num(v) { return sprintf("%.0f", v) }
  function be(o, m,   v, k) { v = 0; for (k = 0; k < m; k++) v = v * 256 + x[o + k]; return v }
  function le(o, m,   v, k) { v = 0; for (k = m - 1; k >= 0; k--) v = v * 256 + x[o + k]; return v }
  function size(w, h) { return num(w) " " num(h) }
  # A BMP height is signed: negative for rows stored top down.
  function abs32(v) { return v >= 2147483648 ? 4294967296 - v : v }
  # From base 0 the walk starts past the start-of-image marker; from further on, at a segment.
  function jpeg(   o, m) {
    o = base == 0 ? 2 : 0
    if (base == 0 && !(x[0] == 255 && x[1] == 216)) return ""
    while (o + 1 < n && x[o] == 255) {
      m = x[o + 1]
      if (m == 255) { o++; continue }
      if (m >= 192 && m <= 207 && m != 196 && m != 200 && m != 204) {
        return o + 9 <= n ? size(be(o + 7, 2), be(o + 5, 2)) : "at " num(base + o)
      }
      if (m == 1 || (m >= 208 && m <= 215)) { o += 2; continue }
      if (o + 4 > n) return "at " num(base + o)
      o += 2 + be(o + 2, 2)
    }
    return o >= n && n > 0 ? "at " num(base + o) : ""
  }
  # The canvas of a lossy or lossless picture is 14 bits a side; that of an extended one
  # (VP8X) 24 bits, stored less one.
  function webp(   c) {
    if (n < 16) return ""
    c = sprintf("%c%c%c%c", x[12], x[13], x[14], x[15])
    if (c == "VP8 " && n >= 30) return size(le(26, 2) % 16384, le(28, 2) % 16384)
    if (c == "VP8L" && n >= 25) return size(le(21, 4) % 16384 + 1, int(le(21, 4) / 16384) % 16384 + 1)
    if (c == "VP8X" && n >= 30) return size(le(24, 3) + 1, le(27, 3) + 1)
    return ""
  }
  # The first two numbers after the magic of a PNM header, past blanks and # comments, as
  # their digits (without leading zeros). Nothing when the bytes read end inside the
  # header: the caller then asks a decoder.
  function pnm(   o, k, v, got) {
    o = 2; k = 0
    while (o < n && k < 2) {
      if (x[o] == 35) { while (o < n && x[o] != 10 && x[o] != 13) o++; continue }
      if (x[o] >= 48 && x[o] <= 57) {
        v = ""
        for (; o < n && x[o] >= 48 && x[o] <= 57; o++) if (v != "" || x[o] != 48) v = v sprintf("%c", x[o])
        if (o >= n && n >= count) return ""
        got[++k] = v == "" ? "0" : v
        continue
      }
      o++
    }
    return k == 2 ? got[1] " " got[2] : ""
  }
  # A GIF is read as it streams by: the logical screen, then every block; an image
  # descriptor gives the frame its left + width and top + height. The bytes of colour tables
  # and data blocks are skipped, a line of od at a time where they fill it.
  function gif(b,   w, h) {
    if (state == "") {
      lsd[head++] = b
      if (head < 13) return
      seen[size(lsd[6] + 256 * lsd[7], lsd[8] + 256 * lsd[9])] = 1
      skip = lsd[10] >= 128 ? 3 * 2 ^ (lsd[10] % 8 + 1) : 0
      state = "block"
    } else if (state == "block") {
      if (b == 44) { state = "descriptor"; got = 0 }
      else if (b == 33) state = "label"
      else ended = 1  # the trailer, or bytes no decoder reads further
    } else if (state == "descriptor") {
      d[got++] = b
      if (got < 9) return
      w = d[0] + 256 * d[1] + d[4] + 256 * d[5]
      h = d[2] + 256 * d[3] + d[6] + 256 * d[7]
      seen[size(w, h)] = 1
      frames++
      skip = d[8] >= 128 ? 3 * 2 ^ (d[8] % 8 + 1) : 0
      state = "code size"
    } else if (state == "code size" || state == "label") {
      state = "data"
    } else if (state == "data") {
      if (b == 0) state = "block"
      else skip = b
    }
  }
  # The size the header of a picture of this format states, from the bytes in x[0..n-1]
  # (decimal), read from its offset base; "" when they do not hold it, "at OFFSET" for a
  # JPEG whose frame header lies further on. Not for a GIF, which is read as it streams by.
  function header_of(   s) {
    if (format == "png" && n >= 24) s = size(be(16, 4), be(20, 4))
    else if (format == "bmp" && n >= 26) s = le(14, 4) == 12 ? size(le(18, 2), le(20, 2)) : size(abs32(le(18, 4)), abs32(le(22, 4)))
    else if (format == "jpg") s = jpeg()
    else if (format == "webp") s = webp()
    else if (format ~ /^p[pgbf]m$/) s = pnm()
    else if (format == "tga" && n >= 18) s = size(le(12, 2), le(14, 2))
    else if (format == "psd" && n >= 22) s = size(be(18, 4), be(14, 4))
    return s
  }
  '

# header_of_bytes FORMAT OFFSET COUNT: header_at's reading of the bytes on standard input (as
# od writes them, in decimal). Given "@ ID FORMAT COUNT" lines instead, each one starts the
# first bytes of another picture (COUNT at most, from its start), and each line of its
# answer starts with "ID ": the headers of many pictures are read by one program.
header_of_bytes() {
  awk -v format="$1" -v base="$2" -v count="$3" "$HEADER_AWK"'
  $1 == "@" {
    if (id != "") answer(id " ")
    id = $2; format = $3; count = $4; base = 0
    n = 0; split("", x); state = ""; head = 0; skip = 0; split("", seen); frames = 0; ended = 0; total = 0
    next
  }
  format == "gif" {
    if (ended) next
    for (k = 1; k <= NF; k++) {
      if (skip > 0) {
        if (k + skip > NF) { skip -= NF - k + 1; break }
        k += skip
        skip = 0
      }
      gif($k)
      if (ended) { if (id == "") exit; next }
    }
    total += NF
    next
  }
  { for (k = 1; k <= NF; k++) x[n++] = $k }
  END { answer(id == "" ? "" : id " ") }
  function answer(prefix,   s) {
    if (format == "gif") {
      # A walk cut by the window before the first frame leaves the canvas to a decoder.
      if (!ended && total >= count && frames == 0) return
      for (s in seen) print prefix s
      return
    }
    s = header_of()
    if (s != "") print prefix s
  }'
}

# picture_over_ceiling "WIDTH HEIGHT"...: the first "WIDTH x HEIGHT" of the sizes given (a
# frame each) that passes a ceiling, and status 0; status 1 when none does. The numbers
# are compared as whole numbers of any length (a number of more than five digits passes
# the side's ceiling), never as floating point, and the area only of sides within it. What a
# tool printed in a box is split at blanks, never globbed (this runs in a subshell).
picture_over_ceiling() {
  set -f
  set -- $*
  while [ $# -ge 2 ]; do
    case $1$2 in
    '' | *[!0-9]*) ;;
    *)
      ceiling_w=$1 ceiling_h=$2
      while case $ceiling_w in 0?*) ;; *) false ;; esac; do ceiling_w=${ceiling_w#0}; done
      while case $ceiling_h in 0?*) ;; *) false ;; esac; do ceiling_h=${ceiling_h#0}; done
      if over_ceilings "$ceiling_w" "$ceiling_h"; then
        printf '%s x %s' "$ceiling_w" "$ceiling_h"
        return 0
      fi ;;
    esac
    shift 2
  done
  return 1
}

# over_ceilings WIDTH HEIGHT: whether a picture of WIDTH x HEIGHT pixels (digits without
# leading zeros, of any length) passes a ceiling; the area is computed only of sides within
# the side's ceiling, so no arithmetic of the shell overflows.
over_ceilings() {
  [ ${#1} -gt 5 ] || [ ${#2} -gt 5 ] || [ "$1" -gt $MAX_PICTURE_SIDE ] || [ "$2" -gt $MAX_PICTURE_SIDE ] ||
    [ $(($1 * $2)) -gt $MAX_PICTURE_AREA ]
}

# fallback_picture_size FORMAT INPUT: PICTURE_SIZE, the size that libvips (the formats it
# reads) or ImageMagick (the others, its first frame) reads from INPUT's header in the box,
# without decoding the picture; INPUT is a path there. Run in the wrapper's own shell, so
# that box_read's bound ends the wrapper.
fallback_picture_size() {
  case $1 in
  png | gif | webp | tiff | jxl | jpg | avif | heic | heif | jp2 | ppm | pgm | pbm | pfm)
    box_read $BOX_READ_HEADER "$CTL/header" vipsheader -- "$2" </dev/null
    PICTURE_SIZE=$(sed -n 's/^[^:]*: \([0-9]*\)x\([0-9]*\) .*/\1 \2/p' -- "$CTL/header") ;;
  *)
    box_read $BOX_READ_HEADER "$CTL/header" identify-im6.q16 -ping -format '%w %h\n' \
      "$(magick_coder "$1"):$2[0]" </dev/null
    PICTURE_SIZE=$(sed -n '1s/^\([0-9][0-9]*\) \([0-9][0-9]*\)$/\1 \2/p' -- "$CTL/header") ;;
  esac
}

# check_picture_size FORMAT INPUT NAME: fails, naming NAME, when the picture states a size over
# the ceilings. Only its header is read, nothing is decoded: as bytes by header_size from the
# file the box sees as INPUT (box_input's opened file, or INPUT itself when the wrapper made
# it), else by libvips or ImageMagick in the box from INPUT, a path there.
check_picture_size() {
  # The bytes the box will see: box_input's file for its INPUT, else the wrapper's own file.
  if [ "$2" = "${INPUT-}" ]; then size=$(header_size "$1" "$INPUT_FILE"); else size=$(header_size "$1" "$2"); fi
  if [ -n "$size" ]; then
    :
  elif [ "$1" = ico ]; then
    return 0  # an icon is 256 pixels a side at most
  else
    fallback_picture_size "$1" "$2"
    size=$PICTURE_SIZE
  fi
  # With no size, the tool that converts it says what is wrong with it.
  size=$(picture_over_ceiling "$size") || return 0
  die "\`$(basename -- "$3")\` is too large to convert ($size pixels)"
}

# picture_input PATH: the picture PATH made the box's input (box_input) under the name
# input.FORMAT, FORMAT (SOURCE) being what detect_format says of it, and held to the ceilings
# as check_picture_size holds it. Its format and the size its header states are read in one
# pass over its first 4,096 bytes, of the file the box binds; a size those bytes do not hold
# is then read as check_picture_size reads it.
picture_input() {
  box_input_open "$1"
  extension "$1"
  set -- "$1" $(od -A n -v -t x1 -N 4096 -- "$INPUT_FILE" 2>/dev/null | picture_format_and_size "$EXT")
  [ $# -ge 2 ] || die "cannot tell the format of $(basename -- "$1")"
  SOURCE=$2
  box_input "$1" "input.$SOURCE"
  case ${3-}:${4-} in
  [0-9]*:[0-9]*)
    case $3$4 in *[!0-9]*) die "cannot read $(basename -- "$1")" ;; esac
    ! over_ceilings "$3" "$4" || die "\`$(basename -- "$1")\` is too large to convert ($3 x $4 pixels)" ;;
  *) check_picture_size "$SOURCE" "$INPUT" "$1" ;;
  esac
}

# picture_format_and_size EXT: "FORMAT [WIDTH HEIGHT]" for the first 4,096 bytes of a file
# on standard input (as od writes them, in hex) whose extension is EXT: its format as
# detect_format_of_bytes tells it, and the size its header states when those bytes hold it
# and header_size reads that format ("FORMAT at OFFSET" for a JPEG whose frame header lies
# further on); nothing when the format cannot be told.
picture_format_and_size() {
  awk -v ext="$1" "$DETECT_AWK$HEADER_AWK"'
  BEGIN { detect_init(); for (k = 0; k < 256; k++) decimal[sprintf("%02x", k)] = k }
  { for (k = 1; k <= NF; k++) x[n++] = $k; all = all $0 }
  END {
    f = magic()
    if (f != "") f = refine(f)
    else if (ext in table) f = table[ext]
    if (f == "") exit
    s = ""
    if (index(" png bmp webp tga psd ppm pgm pbm pfm jpg ", " " f " ")) {
      for (k = 0; k < n; k++) x[k] = decimal[x[k]]
      format = f; base = 0; count = 4096
      s = header_of()
    }
    print f (s == "" ? "" : " " s)
  }'
}

# The most pixels an animation decoded whole may hold, every frame's canvas counted: as many
# as the largest still picture. ImageMagick holds 8 bytes a pixel (16 bits a sample with
# transparency), 1 GiB for them all, where its policy keeps 256 MiB in memory and the rest
# on disk; libvips holds 4, 512 MB in memory. A few bytes can state a thousand frames of a
# large canvas, and each costs its whole canvas to decode and encode.
MAX_ANIMATION_AREA=128000000

# The most frames or pages of one picture that a tool decodes or writes together: each costs
# ImageMagick a structure of its own and a pass of its encoder, whatever its size (5,000
# pages of 16 x 16 take more than ten minutes). A frame takes a few bytes to state.
MAX_FRAMES=1000
# ImageMagick's GIF writer spends a second or more on each frame of grey pixels, whatever
# its size: the frames it writes are held to fewer, so that the conversion ends within its
# time limit.
MAX_GIF_FRAMES=200

# picture_pages FORMAT INPUT NAME: PAGES, the number of frames or pages of a GIF, WebP or
# TIFF, and ANIMATION_CANVAS, "WIDTH HEIGHT" of its canvas (a TIFF's first page), as libvips
# reads them from the headers of INPUT (a path in the box) without decoding a frame, through
# box_read's bound; fails, naming NAME, when the canvas passes a picture's ceilings.
picture_pages() {
  box_read $BOX_READ_FIELDS "$CTL/fields" vipsheader -a -- "$2" </dev/null ||
    { box_messages "$CTL/read-err" >&2; damaged_or "$3" "cannot read $(basename -- "$3")"; }
  # The size comes first, before any field of the file's own; a still WebP or a TIFF of one
  # page states no number of pages. What the box printed is split at blanks, never globbed.
  set -f
  set -- "$1" "$2" "$3" $(awk '
    NR == 2 && $1 == "width:" { w = $2 }
    NR == 3 && $1 == "height:" { h = $2 }
    $1 == "n-pages:" { n = $2; pages++ }
    END { if (pages <= 1) print w, h, pages ? n : 1 }' "$CTL/fields")
  set +f
  { [ $# -eq 6 ] && box_checked number "$4" && box_checked number "$5" && box_checked number "$6"; } ||
    die "cannot read $(basename -- "$3")"
  case " $4 $5 $6" in *' '0*) die "cannot read $(basename -- "$3")" ;; esac
  ANIMATION_CANVAS="$4 $5" PAGES=$6
  size=$(picture_over_ceiling "$4 $5") && die "\`$(basename -- "$3")\` is too large to convert ($size pixels)"
  return 0
}

# check_animation_size FORMAT INPUT NAME: for a GIF, WebP or TIFF whose every frame or page a
# tool decodes, fails, naming NAME, when its canvas passes a picture's ceilings or its frames
# together pass MAX_ANIMATION_AREA (picture_pages reads them, unless it has); sets
# ANIMATION_CANVAS to "WIDTH HEIGHT", what the result must measure. A TIFF's pages are held to
# its first page's size: libvips refuses to read them together otherwise.
check_animation_size() {
  [ -n "${PAGES-}" ] || picture_pages "$@"
  set -- "$1" "$2" "$3" $ANIMATION_CANVAS "$PAGES"
  check_frame_count "$3" "$6"
  [ $(($4 * $5 * $6)) -le $MAX_ANIMATION_AREA ] ||
    die "\`$(basename -- "$3")\` is too large to convert ($6 frames of $4 x $5 pixels: more than $MAX_ANIMATION_AREA pixels in all)"
}

# check_frame_count NAME COUNT [MOST]: fails, naming NAME, when COUNT frames or pages (digits)
# pass MOST (MAX_FRAMES by default).
check_frame_count() {
  [ ${#2} -le 9 ] && [ "$2" -le "${3:-$MAX_FRAMES}" ] ||
    die "\`$(basename -- "$1")\` is too large to convert (more than ${3:-$MAX_FRAMES} frames or pages)"
}

# png_frames INPUT NAME: PAGES, the number of frames an animated PNG states (its acTL chunk,
# before the picture's data), else 1, read in the box by a walk of its chunks up to the
# first IDAT (their data skipped unread). Fails, naming NAME, when the chunks cannot be walked.
png_frames() {
  box_read 4096 "$CTL/png-frames" python3 -c '
import sys
with open(sys.argv[1], "rb") as f:
    if f.read(8) != b"\x89PNG\r\n\x1a\n":
        sys.exit("not a PNG file")
    frames = 1
    for _ in range(65536):
        head = f.read(8)
        if len(head) < 8 or head[4:8] in (b"IDAT", b"IEND"):
            break
        length = int.from_bytes(head[:4], "big")
        if head[4:8] == b"acTL":
            frames = int.from_bytes(f.read(4), "big")
            length -= 4
        f.seek(length + 4, 1)
    print(frames)' "$1" </dev/null ||
    { box_messages "$CTL/read-err" >&2; die "cannot read $(basename -- "$2")"; }
  read -r PAGES <"$CTL/png-frames" || PAGES=
  box_checked number "$PAGES" || die "cannot read $(basename -- "$2")"
}

# keep_metadata FORMAT INPUT NAME OUTPUT: the picture's own fields (EXIF: the camera, the
# date, the artist, GPS; XMP; IPTC; a PNG's text chunks; a JPEG's or GIF's comment) copied by
# exiftool in the box from INPUT to OUTPUT, a file of the work folder, where libvips leaves
# them out: a JPEG's EXIF in a TIFF, a TIFF's tags, a PNG's text in any target that holds
# them, a comment, every field of a JPEG XL or JPEG 2000 (libvips reads none there and
# writes none) and, in a JPEG 2000, the colour profile. Each field goes to the group the
# target holds it in (a comment to the description of a TIFF or of the EXIF of the formats
# that hold no comment); the orientation stays out (the pixels are turned already). Run only
# when the source may hold them (a TIFF, JPEG XL or JPEG 2000, or their marks in the first
# 64 KiB of the others): exiftool costs a second of start on a busy machine. A failure says so.
keep_metadata() {
  extension "$4"
  case $EXT in jpeg) EXT=jpg ;; tif) EXT=tiff ;; esac
  # The marks, in hex as od writes them: EXIF, XMP, a colour profile, a comment.
  case $1 in
  jpg) keep_marks=' 45 78 69 66 00 00| 68 74 74 70 3a 2f 2f 6e 73 2e 61 64 6f 62 65| 49 43 43 5f 50 52 4f| ff fe' ;;
  png) keep_marks=' 74 45 58 74| 69 54 58 74| 7a 54 58 74| 65 58 49 66| 69 43 43 50' ;;
  gif) keep_marks=' 21 fe| 58 4d 50 20 44 61 74 61' ;;
  webp) keep_marks=' 45 58 49 46| 58 4d 50 20| 49 43 43 50' ;;
  avif | heic | heif) keep_marks=' 45 78 69 66| 6d 69 6d 65| 70 72 6f 66' ;;
  # A PSD's XMP: its image resource 1060.
  psd) keep_marks=' 38 42 49 4d 04 24' ;;
  # A TIFF's tags, a JPEG XL's or JPEG 2000's boxes may lie anywhere in the file.
  tiff | jxl | jp2) keep_marks= ;;
  *) return 0 ;;
  esac
  # The pairs where libvips (or heif-enc) leaves some of them out.
  case $1:$EXT in
  *:jxl | *:jp2 | jxl:png | jxl:jpg | jxl:tiff | jxl:webp | jxl:avif | jxl:heic | jp2:png | jp2:jpg | jp2:tiff | \
    jp2:webp | jp2:avif | jp2:heic) ;;
  tiff:jpg | tiff:png | tiff:webp | tiff:avif | tiff:heic | tiff:tiff) ;;
  png:jpg | png:webp | png:avif | png:heic | png:tiff) ;;
  jpg:tiff | jpg:png | jpg:heic | webp:tiff | webp:heic | avif:tiff | heic:tiff | heif:tiff | avif:heic) ;;
  gif:png | gif:jpg | gif:tiff | gif:webp | gif:avif | gif:heic | psd:webp) ;;
  # A JPEG's comment, which they hold in their EXIF description.
  jpg:webp | jpg:avif) keep_marks=' ff fe' ;;
  # libvips keeps their EXIF and colour profile there, not their XMP (an item of type "mime").
  avif:png | avif:jpg | avif:webp | heic:png | heic:jpg | heic:webp | heif:png | heif:jpg | heif:webp | \
    heic:avif | heif:avif)
    keep_marks=' 6d 69 6d 65' ;;
  *) return 0 ;;
  esac
  if [ -n "$keep_marks" ]; then
    if [ "$2" = "${INPUT-}" ]; then keep_file=$INPUT_FILE; else keep_file=$2; fi
    od -A n -v -t x1 -N 65536 -- "$keep_file" 2>/dev/null | tr -d '\n' | grep -q -E -e "$keep_marks" || return 0
  fi
  command -v exiftool >/dev/null 2>&1 || return 0
  keep_failed=
  # A comment goes where the target has none: to its description (a TIFF's, or its EXIF's),
  # named first, so that a description of the source's own is the one kept.
  keep_args=
  case $EXT in png | jpg) ;; *) keep_args='-IFD0:ImageDescription<Comment' ;; esac
  # libvips and libheif keep the colour profile elsewhere; exiftool copies it only when named.
  [ "$EXT" != jp2 ] || keep_args="$keep_args -ICC_Profile"
  BOX_ERR=$CTL/metadata-err boxed exiftool -q -q -m -overwrite_original -TagsFromFile "$2" $keep_args -all \
    --Orientation "$4" || keep_failed=1
  # The EXIF of a WebP that libvips wrote begins "Exif", which exiftool takes for a minor fault:
  # told to pass over those (-m), it passes over the EXIF too. It is copied again, told not to.
  if [ -z "${keep_failed-}" ] && [ "$1" = webp ]; then
    BOX_ERR=$CTL/metadata-err boxed exiftool -q -q -overwrite_original -TagsFromFile "$2" -EXIF:all --Orientation "$4" ||
      keep_failed=1
  fi
  [ -z "${keep_failed-}" ] ||
    note_left exif "left out the EXIF and XMP fields of \`$(basename -- "$3")\`: they could not be copied"
  BOX_ERR=
}

# mng_frames INPUT NAME: PAGES, the number of pictures an MNG file holds (each IHDR, JHDR or
# BASI chunk starts one), counted in the box by walking its chunks, their data skipped
# unread; the count stops past MAX_FRAMES. No tool decodes the file for it: ImageMagick
# reads every frame of an MNG, even for its first, and holds them all. Fails, naming NAME,
# when the chunks cannot be walked.
mng_frames() {
  box_read 4096 "$CTL/mng-frames" python3 -c '
import sys
limit = int(sys.argv[2])
with open(sys.argv[1], "rb") as f:
    if f.read(8) != b"\x8aMNG\r\n\x1a\n":
        sys.exit("not an MNG file")
    frames = 0
    while frames <= limit:
        head = f.read(8)
        if len(head) < 8:
            break
        kind = head[4:8]
        if kind in (b"IHDR", b"JHDR", b"BASI"):
            frames += 1
        if kind == b"MEND":
            break
        f.seek(int.from_bytes(head[:4], "big") + 4, 1)
    print(frames)' "$1" "$MAX_FRAMES" </dev/null ||
    { box_messages "$CTL/read-err" >&2; die "cannot read $(basename -- "$2")"; }
  read -r PAGES <"$CTL/mng-frames" || PAGES=
  box_checked number "$PAGES" || die "cannot read $(basename -- "$2")"
}

# check_animation_result FORMAT FILE NAME: fails, naming NAME, unless the GIF or WebP FILE
# that a box wrote states the canvas ANIMATION_CANVAS (libvips writes a picture one pixel
# high, and says no more than a warning, when the frames together pass its largest side).
check_animation_result() {
  box_file "$2"
  case $1 in
  gif) set -- "$@" $(od -A n -t u1 -j 6 -N 4 -- "$2" 2>/dev/null) ;;
  webp) set -- "$@" $(header_size webp "$2") ;;
  esac
  if [ $# -eq 7 ]; then
    set -- "$1" "$2" "$3" $(($4 + 256 * $5)) $(($6 + 256 * $7))
  fi
  [ "${4-} ${5-}" = "$ANIMATION_CANVAS" ] ||
    die "cannot convert \`$(basename -- "$3")\`: the converter gave a picture of ${4:-?} x ${5:-?} pixels, not the animation's ${ANIMATION_CANVAS% *} x ${ANIMATION_CANVAS#* }"
}

# check_document_picture FILE NAME: fails, naming the document NAME, when FILE, a picture
# that a box wrote out of it into the work folder, states a size over the ceilings. FILE is
# data: only a regular file reached through no link is read, and its content names its format.
# The formats whose header is read here, and TIFF by libvips in the box, are checked; a
# typesetter's other formats (SVG, WMF, EMF, ...) are left to its memory bound.
check_document_picture() {
  box_checked path "$1" && [ -f "$1" ] || return 0
  picture_format=$(detect_format "$1")
  case $picture_format in
  png | jpg | gif | bmp | webp | ppm | pgm | pbm | pfm | tga | psd | tiff) ;;
  *) return 0 ;;
  esac
  size=$(header_size "$picture_format" "$1")
  if [ -z "$size" ]; then
    fallback_picture_size "$picture_format" "$1"
    size=$PICTURE_SIZE
  fi
  size=$(picture_over_ceiling "$size") || return 0
  die "\`$(basename -- "$2")\` holds a picture that is too large to convert ($size pixels)"
}

# check_document_pictures FOLDER NAME: check_document_picture for every file of FOLDER, a
# folder that a box wrote in the work folder, read together: a program started for each
# picture would cost more than the conversion (a document may pack hundreds). One program
# reads the first 4 KiB of each regular file reached through no link (its name without a
# control character, as box_checked takes a path), one tells their formats and one reads
# their headers. A picture whose size is not found in those bytes (a JPEG's frame header
# further on, a GIF past them, a TIFF, which libvips reads) is then checked by itself.
check_document_pictures() {
  box_checked path "$1" && [ -d "$1" ] || return 0
  if [ ! -x /usr/bin/python3 ]; then
    for picture in "$1"/*; do check_document_picture "$picture" "$2"; done
    return 0
  fi
  # "@ ID EXT" and the bytes in hex, for each file; "ID SIZE NAME" in the list.
  /usr/bin/python3 -c '
import os, re, stat, sys
folder, heads = os.fsencode(sys.argv[1]), sys.argv[2]
with open(heads + ".x", "wb") as hexes, open(heads + ".list", "wb") as listing:
    for number, name in enumerate(sorted(os.listdir(folder)), 1):
        if re.search(rb"[\x00-\x1f\x7f]", name):
            continue
        try:
            fd = os.open(os.path.join(folder, name), os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue
        try:
            status = os.fstat(fd)
            if not stat.S_ISREG(status.st_mode):
                continue
            head = os.pread(fd, 4096, 0)
        finally:
            os.close(fd)
        ext = name[1:] if name.startswith(b".") else name
        ext = ext.rsplit(b".", 1)[1].lower() if b"." in ext else b""
        if not re.fullmatch(rb"[a-z0-9]+", ext):
            ext = b""
        hexes.write(b"@ %d %s\n %s\n" % (number, ext, head.hex(" ").encode()))
        listing.write(b"%d %d %s\n" % (number, status.st_size, name))
' "$1" "$CTL/heads" || die "cannot read the pictures of $(basename -- "$2")"
  detect_format_of_bytes '' <"$CTL/heads.x" >"$CTL/heads.formats" || die "cannot read the pictures of $(basename -- "$2")"
  # The headers read from these bytes, as header_size reads them: a GIF only when they hold
  # all of it, a JPEG's walk from its start. The pictures of the formats checked that are
  # not read here are named in heads.alone; those read here, in heads.asked.
  HEADS=$CTL/heads awk '
  BEGIN {
    alone = ENVIRON["HEADS"] ".alone"; asked_list = ENVIRON["HEADS"] ".asked"
    for (k = 0; k < 256; k++) decimal[sprintf("%02x", k)] = k
    split("png 64 bmp 64 webp 64 tga 64 psd 64 ppm 4096 pgm 4096 pbm 4096 pfm 4096 jpg 4096", w, " ")
    for (k = 1; k in w; k += 2) window[w[k]] = w[k + 1]
    printf "" >alone
    printf "" >asked_list
  }
  FILENAME == ARGV[1] { format[$1] = $2; next }
  FILENAME == ARGV[2] { size[$1] = $2; name = $0; sub(/^[^ ]* [^ ]* /, "", name); names[$1] = name; next }
  $1 == "@" {
    id = $2; f = format[id]; count = 0
    if (f in window) count = window[f]
    else if (f == "gif" && size[id] <= 4096) count = 262144
    else if (f == "gif" || f == "tiff") print names[id] >alone
    if (count) { print "@ " id " " f " " count; print id " " names[id] >asked_list }
    next
  }
  count {
    line = ""
    for (k = 1; k <= NF && k <= count; k++) line = line " " decimal[$k]
    print line
    count = 0
  }' "$CTL/heads.formats" "$CTL/heads.list" "$CTL/heads.x" |
    header_of_bytes '' 0 0 >"$CTL/heads.sizes" || die "cannot read the pictures of $(basename -- "$2")"
  # The sizes found; a picture asked for whose size was not found is checked by itself.
  sizes=$(HEADS=$CTL/heads awk '
  BEGIN { alone = ENVIRON["HEADS"] ".alone" }
  FILENAME == ARGV[1] { name = $0; sub(/^[^ ]* /, "", name); asked[$1] = name; next }
  $2 == "at" { next }
  { found[$1] = 1; print $2 " " $3 }
  END { for (id in asked) if (!(id in found)) print asked[id] >>alone }' "$CTL/heads.asked" "$CTL/heads.sizes") ||
    die "cannot read the pictures of $(basename -- "$2")"
  if size=$(picture_over_ceiling "$sizes"); then
    die "\`$(basename -- "$2")\` holds a picture that is too large to convert ($size pixels)"
  fi
  while IFS= read -r picture; do
    check_document_picture "$1/$picture" "$2"
  done <"$CTL/heads.alone"
}

# picture_damage FILE: whether a reader's messages (FILE, a tool's standard error) say that
# the picture it read is damaged or cut short: libvips' loaders, which fail on it (their
# fail-on option), and ImageMagick, which decodes what it can, fills the rest and says so in
# a warning. A corrupt JPEG segment that the decoder skips ("extraneous bytes") is no damage.
# Only the last 64 KiB of the messages are read, and no quoted text or path in them counts
# (the box gives the input a plain name; a document's names may still be quoted).
picture_damage() {
  tail -c 65536 -- "$1" 2>/dev/null | sed "s/\`[^']*'//g; s/'[^']*'//g; s/\"[^\"]*\"//g" |
    grep -q -i -e 'premature end' -e 'unexpected end' -e 'truncated' -e 'not enough data' \
      -e 'insufficient image data' -e 'read error' -e 'corrupt image' -e 'unable to parse' \
      -e 'improper image header' -e 'short read' -e 'end of file' -e 'libpng error' \
      -e 'data corrupted' -e 'premature end of stream'
}

# damaged_or NAME MESSAGE: ends the wrapper, after a reader failed or warned: with "`NAME` is
# damaged or cut short" when its messages ($BOX_ERR, else the control folder's err) say so
# (picture_damage), else with MESSAGE. A converter's success means the picture was read
# whole: a cut one is never filled with grey and delivered.
damaged_or() {
  ! picture_damage "${BOX_ERR:-$CTL/err}" ||
    die "\`$(basename -- "$1")\` is damaged or cut short: its picture cannot be read whole"
  die "$2"
}

# read_whole NAME: ends the wrapper, naming NAME, when the messages of the reader that has
# just succeeded ($BOX_ERR, else the control folder's err) say that the picture is damaged or cut short: ImageMagick decodes
# what it can of a cut JPEG, fills the rest and ends with success.
read_whole() {
  ! picture_damage "${BOX_ERR:-$CTL/err}" ||
    die "\`$(basename -- "$1")\` is damaged or cut short: its picture cannot be read whole"
}

# vips_decode FORMAT INPUT OUTPUT: a picture of a detected format read in the box by the
# libvips reader of that format alone (vips copy would let the content pick one, ImageMagick
# included) and written to OUTPUT in the work folder, whose extension and [options] name the
# format written. INPUT is a path in the box (box_input). A picture cut short fails the
# reading (libvips' fail-on option) rather than giving its missing rows grey; the reader's
# messages stay in $CTL/err for damaged_or. A JPEG is turned as its EXIF orientation says
# (a camera's upright photo is stored on its side): most targets hold no orientation, or
# one that few programs read (PNG). VIPS_PAGE, when set, is the loader's options for
# the page or pages it reads ("--n=-1").
vips_decode() {
  case $1 in
  png | gif | webp | tiff | jxl) set -- "${1}load" "$2" "$3" ;;
  jpg) set -- jpegload "$2" "$3" --autorotate ;;
  avif | heic | heif) set -- heifload "$2" "$3" ;;
  jp2) set -- jp2kload "$2" "$3" ;;
  ppm | pgm | pbm | pfm) set -- ppmload "$2" "$3" ;;
  bmp) set -- magickload "BMP:$2" "$3" ;;
  *) die "unsupported input format: $1" ;;
  esac
  boxed vips "$@" --fail-on truncated ${VIPS_PAGE-}
}
