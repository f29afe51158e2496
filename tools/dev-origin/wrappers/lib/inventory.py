# inventory.py SOURCE_FORMAT SOURCE TARGET_FORMAT OUTPUT: what a conversion's output holds less
# of than its source, one line a kind: "KIND<TAB>TEXT", TEXT being what to tell the user, with
# "{}" where the source's name goes (the wrapper puts it in: no name of the user's reaches
# the box). Run in the box (box_read bounds what it prints) by inventory_compare (box.sh).
#
# Each file gets an inventory of its family, from cheap reads alone: header fields, chunk
# and box lists, counts in the XML of a zip part within its bound (lib/zip_part.py), and
# ffprobe's or pdfinfo's bounded report. A kind that a reader cannot tell is left out of its
# inventory, and only kinds that both inventories hold are compared, so a reader's gap is
# never a note. Where the target cannot hold a kind, the text says so and what to pick.
# A picture's inventory is read on every picture's conversion: the modules of the other
# families (zip, JSON, processes) are imported by their readers alone, and the regular
# expressions on their first use (deferred, below). inventory_compare imports this file as a
# module, so that Python reads the bytecode that the pack holds rather than compiling it anew.
import struct
import sys


class _Deferred:
    """A module imported where it is first used: importing the regular expressions, or os,
    costs more than reading most pictures' inventories, which need neither."""

    def __init__(self, name):
        self._module_name = name

    def __getattr__(self, attribute):
        module = __import__(self._module_name)
        globals()[self._module_name] = module
        return getattr(module, attribute)


os = _Deferred("os")
re = _Deferred("re")

# zip_part.py lies beside this file, which a script run with -I does not find by itself.
sys.path.insert(0, __file__.rpartition("/")[0] or ".")

PART_LIMIT = 16 << 20      # one zip part's XML
PARTS_LIMIT = 64 << 20     # all the parts of one container read together
RAW_LIMIT = 16 << 20       # a whole file read at once (GIF frames, Markdown, HTML)
REPORT_LIMIT = 8 << 20     # a tool's report
MAX_PAGES = 100000

PICTURES = {"png", "jpg", "gif", "webp", "tiff", "bmp", "ppm", "pgm", "pbm", "avif", "heic", "heif", "jxl", "jp2",
            "ico", "tga", "psd"}
MEDIA = {"mp4", "m4v", "mov", "mkv", "webm", "avi", "flv", "mpg", "ts", "m2ts", "mts", "vob", "3gp", "ogv",
         "wmv", "mxf", "nut", "mp3", "m4a", "m4b", "flac", "ogg", "opus", "wav", "aiff", "wma", "aac",
         "ac3", "caf", "au", "amr", "wv", "tta", "w64", "voc", "mka"}
OGG = {"ogg", "opus", "ogv"}
AUDIO_ONLY = {"mp3", "m4a", "m4b", "flac", "ogg", "opus", "wav", "aiff", "wma", "aac", "ac3", "caf", "au",
              "amr", "wv", "tta", "w64", "voc", "mka"}
DOCUMENTS = {"pdf", "docx", "odt", "epub", "html", "md", "fb2", "rtf", "txt", "djvu", "doc"}
SHEETS = {"xlsx", "ods", "csv", "xls"}
SLIDES = {"pptx", "odp", "ppt"}


# --- pictures ------------------------------------------------------------------------------

def png_inventory(f):
    inv = {"pages": 1, "exif": 0, "xmp": 0, "icc": 0, "text": 0, "alpha": 0}
    if f.read(8) != b"\x89PNG\r\n\x1a\n":
        return {}
    while True:
        head = f.read(8)
        if len(head) < 8:
            break
        size, kind = struct.unpack(">I4s", head)
        if kind == b"IHDR":
            data = f.read(13)
            if len(data) < 13:
                return {}
            depth, colour = data[8], data[9]
            inv["depth"] = 16 if depth == 16 else 8
            inv["alpha"] = 1 if colour in (4, 6) else inv["alpha"]
            f.seek(size - 13 + 4, 1)
            continue
        if kind == b"tRNS":
            inv["alpha"] = 1
        elif kind == b"iCCP":
            inv["icc"] = 1
        elif kind == b"eXIf":
            inv["exif"] = 1
            data = f.read(min(size, 1 << 16))
            inv["exif_text"] = exif_text(data)
            f.seek(size - len(data) + 4, 1)
            continue
        elif kind == b"acTL":
            data = f.read(8)
            if len(data) == 8:
                inv["pages"] = max(1, struct.unpack(">I", data[:4])[0])
            f.seek(size - 8 + 4, 1)
            continue
        elif kind in (b"tEXt", b"zTXt", b"iTXt"):
            keyword = f.read(min(size, 80)).split(b"\0", 1)[0]
            f.seek(size - min(size, 80) + 4, 1)
            if keyword in (b"XML:com.adobe.xmp", b"Raw profile type xmp"):
                inv["xmp"] = 1
            elif keyword == b"Raw profile type exif":
                inv["exif"] = 1
            elif keyword not in (b"Software", b"date:create", b"date:modify", b"date:timestamp"):
                inv["text"] = 1
            continue
        elif kind == b"IEND":
            break
        f.seek(size + 4, 1)
    return inv


# The comments that encoders sign their JPEGs with, which are no text of the user's.
ENCODER_COMMENTS = (b"Lavc", b"Lavf", b"CREATOR: gd-jpeg", b"Created with GIMP", b"File written by Adobe",
                    b"Intel(R) JPEG", b"AppleMark", b"Optimized by JPEGmini")


def jpeg_inventory(f):
    inv = {"pages": 1, "exif": 0, "xmp": 0, "icc": 0, "text": 0, "alpha": 0, "depth": 8}
    if f.read(2) != b"\xff\xd8":
        return {}
    while True:
        b = f.read(1)
        if not b:
            break
        if b != b"\xff":
            break
        marker = f.read(1)
        while marker == b"\xff":
            marker = f.read(1)
        if not marker or marker in (b"\xd9", b"\xda"):
            break
        if b"\xd0" <= marker <= b"\xd7" or marker == b"\x01":
            continue
        size_bytes = f.read(2)
        if len(size_bytes) < 2:
            break
        size = struct.unpack(">H", size_bytes)[0] - 2
        if size < 0:
            break
        head = f.read(size if marker == b"\xe1" else min(size, 40))
        f.seek(size - len(head), 1)
        if marker == b"\xe1" and head.startswith(b"Exif\0"):
            inv["exif"] = 1
            inv["exif_text"] = exif_text(head)
        elif marker == b"\xe1" and head.startswith(b"http://ns.adobe.com/xap/1.0/"):
            inv["xmp"] = 1
        elif marker == b"\xe2" and head.startswith(b"ICC_PROFILE"):
            inv["icc"] = 1
        elif marker == b"\xfe" and not head.startswith(ENCODER_COMMENTS):
            inv["text"] = 1
        elif marker in (b"\xc0", b"\xc1", b"\xc2") and head:
            inv["depth"] = 16 if head[0] > 8 else 8
    return inv


def gif_inventory(f):
    data = f.read(RAW_LIMIT + 1)
    if len(data) > RAW_LIMIT or data[:3] != b"GIF" or len(data) < 13:
        return {}
    inv = {"pages": 0, "exif": 0, "xmp": 0, "icc": 0, "text": 0, "alpha": 0, "depth": 8}
    at = 13
    if data[10] & 0x80:
        at += 3 << ((data[10] & 7) + 1)

    def skip_blocks(at):
        while at < len(data) and data[at]:
            at += data[at] + 1
        return at + 1

    while at < len(data):
        byte = data[at]
        if byte == 0x3B:
            break
        if byte == 0x21 and at + 2 < len(data):
            label = data[at + 1]
            if label == 0xF9 and at + 3 < len(data) and data[at + 3] & 1:
                inv["alpha"] = 1
            elif label == 0xFE:
                inv["text"] = 1
            elif label == 0xFF:
                app = data[at + 3:at + 14]
                if app == b"XMP DataXMP":
                    inv["xmp"] = 1
                elif app == b"ICCRGBG1012":
                    inv["icc"] = 1
            at = skip_blocks(at + 2)
        elif byte == 0x2C and at + 10 < len(data):
            inv["pages"] += 1
            flags = data[at + 9]
            at += 10
            if flags & 0x80:
                at += 3 << ((flags & 7) + 1)
            at = skip_blocks(at + 1)
        else:
            break
    inv["pages"] = max(inv["pages"], 1)
    return inv


def webp_inventory(f):
    head = f.read(12)
    if head[:4] != b"RIFF" or head[8:12] != b"WEBP":
        return {}
    inv = {"pages": 1, "exif": 0, "xmp": 0, "icc": 0, "text": 0, "alpha": 0, "depth": 8}
    frames = 0
    while True:
        chunk = f.read(8)
        if len(chunk) < 8:
            break
        kind, size = chunk[:4], struct.unpack("<I", chunk[4:])[0]
        if kind == b"VP8X":
            flags = f.read(1)
            if flags:
                inv["alpha"] |= 1 if flags[0] & 0x10 else 0
            f.seek(size + (size & 1) - 1, 1)
            continue
        if kind == b"VP8L":
            data = f.read(5)
            if len(data) == 5:
                inv["alpha"] |= (data[4] >> 4) & 1
            f.seek(size + (size & 1) - 5, 1)
            continue
        if kind == b"ANMF":
            frames += 1
        elif kind == b"EXIF":
            inv["exif"] = 1
            data = f.read(min(size, 1 << 16))
            inv["exif_text"] = exif_text(data)
            f.seek(size + (size & 1) - len(data), 1)
            continue
        elif kind == b"XMP ":
            inv["xmp"] = 1
        elif kind == b"ICCP":
            inv["icc"] = 1
        elif kind == b"ALPH":
            inv["alpha"] = 1
        f.seek(size + (size & 1), 1)
    inv["pages"] = max(frames, 1)
    return inv


def tiff_inventory(f):
    head = f.read(8)
    if head[:4] not in (b"II*\0", b"MM\0*"):
        return {}
    order = "<" if head[:2] == b"II" else ">"
    inv = {"exif": 0, "xmp": 0, "icc": 0, "text": 0, "alpha": 0, "depth": 8}
    offset = struct.unpack(order + "I", head[4:])[0]
    pages, seen = 0, set()
    while offset and offset not in seen and pages < MAX_PAGES:
        seen.add(offset)
        f.seek(offset)
        count_bytes = f.read(2)
        if len(count_bytes) < 2:
            break
        count = struct.unpack(order + "H", count_bytes)[0]
        entries = f.read(12 * count)
        if len(entries) < 12 * count:
            break
        if pages == 0:
            for k in range(count):
                tag, kind, n = struct.unpack(order + "HHI", entries[12 * k:12 * k + 8])
                value = entries[12 * k + 8:12 * k + 12]
                if tag in (34665, 34853):
                    inv["exif"] = 1
                elif tag == 700:
                    inv["xmp"] = 1
                elif tag == 34675:
                    inv["icc"] = 1
                elif tag in (270, 315, 33432, 269):
                    inv["text"] = 1
                elif tag == 338:
                    inv["alpha"] = 1
                elif tag == 258 and kind == 3:
                    if n <= 2:
                        bits = struct.unpack(order + "H", value[:2])[0]
                    else:
                        where = f.tell()
                        f.seek(struct.unpack(order + "I", value)[0])
                        bits = struct.unpack(order + "H", f.read(2) or b"\0\0")[0]
                        f.seek(where)
                    inv["depth"] = 16 if bits > 8 else 8
        pages += 1
        next_bytes = f.read(4)
        if len(next_bytes) < 4:
            break
        offset = struct.unpack(order + "I", next_bytes)[0]
    inv["pages"] = max(pages, 1)
    return inv


def bmff_boxes(data, at, end):
    while at + 8 <= end:
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        head = 8
        if size == 1 and at + 16 <= end:
            size, head = struct.unpack(">Q", data[at + 8:at + 16])[0], 16
        elif size == 0:
            size = end - at
        if size < head or at + size > end:
            return
        yield kind, at + head, at + size
        at += size


def heif_inventory(f):
    data = f.read(1 << 20)   # the boxes that describe the items lead the file
    # Its text fields lie in its EXIF item's data, which this reads not: left out.
    inv = {"pages": 1, "exif": 0, "xmp": 0, "icc": 0, "alpha": 0, "depth": 8}
    found = False
    for kind, start, end in bmff_boxes(data, 0, len(data)):
        if kind != b"meta":
            continue
        found = True
        for inner, s, e in bmff_boxes(data, start + 4, end):
            if inner == b"iinf":
                version = data[s]
                count_at = s + 4
                first = count_at + (2 if version == 0 else 4)
                for entry, es, ee in bmff_boxes(data, first, e):
                    if entry != b"infe" or data[es] < 2:
                        continue
                    item_type = data[es + 8:es + 12] if data[es] == 2 else data[es + 10:es + 14]
                    if item_type == b"Exif":
                        inv["exif"] = 1
                    elif item_type == b"mime" and (b"xmp" in data[es:ee] or b"rdf+xml" in data[es:ee]):
                        inv["xmp"] = 1
            elif inner == b"iprp":
                for prop, ps, pe in bmff_boxes(data, s, e):
                    if prop != b"ipco":
                        continue
                    for item, qs, qe in bmff_boxes(data, ps, pe):
                        if item == b"colr" and data[qs:qs + 4] in (b"prof", b"rICC"):
                            inv["icc"] = 1
                        elif item == b"auxC" and (b"alpha" in data[qs:qe] or b"auxid:1\0" in data[qs:qe]):
                            inv["alpha"] = 1
                        elif item == b"pixi" and qe - qs >= 6:
                            inv["depth"] = max(inv["depth"], data[qs + 5])
    if not found:
        return {}
    if inv["depth"] > 8:
        inv["depth"] = 16 if inv["depth"] > 12 else inv["depth"]
    return inv


def pnm_inventory(f):
    head = f.read(256)
    if head[:1] != b"P":
        return {}
    fields = re.sub(rb"#[^\n]*", b" ", head[2:]).split()
    inv = {"pages": 1, "exif": 0, "xmp": 0, "icc": 0, "text": 0, "alpha": 0, "depth": 8}
    if head[1:2] in (b"2", b"3", b"5", b"6") and len(fields) >= 3 and fields[2].isdigit():
        inv["depth"] = 16 if int(fields[2]) > 255 else 8
    return inv


def bmp_inventory(f):
    head = f.read(30)
    if head[:2] != b"BM" or len(head) < 30:
        return {}
    bits = struct.unpack("<H", head[28:30])[0]
    return {"pages": 1, "exif": 0, "xmp": 0, "icc": 0, "text": 0, "alpha": 1 if bits == 32 else 0, "depth": 8}


# The text fields of an EXIF block (a TIFF structure): the description, the artist and the
# copyright of its first directory, as a TIFF holds them. A reader keeps them apart from the
# format's own text ("exif_text"), so that an EXIF block left out is said once.
EXIF_TEXT_TAGS = (270, 315, 33432)


def exif_text(blob):
    if blob[:6] == b"Exif\0\0":
        blob = blob[6:]
    if blob[:4] not in (b"II*\0", b"MM\0*"):
        return 0
    order = "<" if blob[:2] == b"II" else ">"
    at = struct.unpack(order + "I", blob[4:8])[0]
    if at + 2 > len(blob):
        return 0
    count = struct.unpack(order + "H", blob[at:at + 2])[0]
    for k in range(min(count, (len(blob) - at - 2) // 12)):
        if struct.unpack(order + "H", blob[at + 2 + 12 * k:at + 4 + 12 * k])[0] in EXIF_TEXT_TAGS:
            return 1
    return 0


class Bits:
    """A JPEG XL codestream's header, read as its fields are packed: least significant bit first."""

    def __init__(self, data):
        self.data, self.at = data, 0

    def u(self, n):
        value = 0
        for k in range(n):
            byte = self.at >> 3
            if byte >= len(self.data):
                raise ValueError("header cut short")
            value |= ((self.data[byte] >> (self.at & 7)) & 1) << k
            self.at += 1
        return value

    def u32(self, *choices):
        # Each choice: (offset, bits) of the value the 2-bit selector picks.
        offset, bits = choices[self.u(2)]
        return offset + (self.u(bits) if bits else 0)

    def size(self):
        if self.u(1):
            self.u(5)
            if self.u(3) == 0:
                self.u(5)
        else:
            self.u32((1, 9), (1, 13), (1, 18), (1, 30))
            if self.u(3) == 0:
                self.u32((1, 9), (1, 13), (1, 18), (1, 30))

    def bit_depth(self):
        if self.u(1):
            bits = self.u32((32, 0), (16, 0), (24, 0), (1, 6))
            self.u(4)
        else:
            bits = self.u32((8, 0), (10, 0), (12, 0), (1, 6))
        return bits


def jxl_header(inv, data):
    """Depth, transparency, animation and a colour profile, from the codestream's image header."""
    bits = Bits(data[2:])
    bits.size()
    if bits.u(1):  # all default: 8 bits, no extra channel, a colour space of its own
        return
    if bits.u(1):  # extra fields
        bits.u(3)
        if bits.u(1):
            bits.size()
        if bits.u(1):  # a preview
            if bits.u(1):
                bits.u32((16, 0), (32, 0), (1, 5), (33, 9))
                if bits.u(3) == 0:
                    bits.u32((16, 0), (32, 0), (1, 5), (33, 9))
            else:
                bits.u32((1, 6), (65, 8), (321, 10), (1345, 12))
                if bits.u(3) == 0:
                    bits.u32((1, 6), (65, 8), (321, 10), (1345, 12))
        if bits.u(1):
            inv["animated"] = 1
            bits.u32((100, 0), (1000, 0), (1, 10), (1, 30))
            bits.u32((1, 0), (1001, 0), (1, 8), (1, 10))
            bits.u32((0, 0), (0, 3), (0, 16), (0, 32))
            bits.u(1)
    inv["depth"] = 16 if bits.bit_depth() > 8 else 8
    bits.u(1)
    for _ in range(bits.u32((0, 0), (1, 0), (2, 4), (1, 12))):
        if bits.u(1):  # all default: an alpha channel
            inv["alpha"] = 1
            continue
        kind = bits.u32((0, 0), (1, 0), (2, 4), (18, 6))
        if kind == 0:
            inv["alpha"] = 1
        bits.bit_depth()
        bits.u32((0, 0), (3, 0), (4, 0), (1, 3))
        bits.u(8 * bits.u32((0, 0), (0, 4), (16, 5), (48, 10)))
        if kind == 0:
            bits.u(1)
        elif kind == 2:
            bits.u(64)
        elif kind == 5:
            bits.u32((1, 0), (0, 2), (3, 4), (19, 8))
    bits.u(1)
    # The colour encoding: a profile of its own, or a colour space it names.
    if not bits.u(1) and bits.u(1):
        inv["icc"] = 1


def jxl_inventory(f):
    data = f.read(1 << 20)   # the boxes that describe it, and its header, lead the file
    inv = {"pages": 1, "exif": 0, "xmp": 0, "text": 0, "alpha": 0, "depth": 8}
    if data[:2] == b"\xff\x0a":
        jxl_header(inv, data)
        return inv
    if data[:12] != b"\0\0\0\x0cJXL \r\n\x87\n":
        return {}
    stream = b""
    for kind, start, end in bmff_boxes(data, 12, len(data)):
        if kind == b"brob":
            kind = data[start:start + 4]
        if kind == b"Exif":
            inv["exif"] = 1
            inv["exif_text"] = exif_text(data[start + 4:end])
        elif kind == b"xml ":
            inv["xmp"] = 1
        elif kind == b"jxlc" or (kind == b"jxlp" and not stream):
            stream = data[start + (4 if kind == b"jxlp" else 0):end]
    if stream[:2] == b"\xff\x0a":
        jxl_header(inv, stream)
    return inv


JP2_EXIF = bytes.fromhex("4a706754696666457869662d3e4a5032")
JP2_XMP = bytes.fromhex("be7acfcb97a942e89c71999491e3afac")


def jp2_inventory(f):
    data = f.read(1 << 20)
    inv = {"pages": 1, "exif": 0, "xmp": 0, "icc": 0, "text": 0, "alpha": 0, "depth": 8}
    if data[:4] == b"\xff\x4f\xff\x51":   # a bare codestream: its SIZ segment
        if len(data) < 42:
            return {}
        components = struct.unpack(">H", data[40:42])[0]
        depth = max((data[42 + 3 * k] & 0x7F) + 1 for k in range(min(components, (len(data) - 42) // 3)) or [8])
        inv["depth"] = 16 if depth > 8 else 8
        inv.pop("alpha")   # a codestream names no channel's meaning
        return inv
    if data[:12] != b"\0\0\0\x0cjP  \r\n\x87\n":
        return {}
    for kind, start, end in bmff_boxes(data, 12, len(data)):
        if kind == b"jp2h":
            for inner, s, e in bmff_boxes(data, start, end):
                if inner == b"ihdr" and e - s >= 11:
                    inv["depth"] = 16 if (data[s + 10] & 0x7F) + 1 > 8 else 8
                elif inner == b"colr" and e > s and data[s] in (2, 3):
                    inv["icc"] = 1
                elif inner == b"cdef" and e - s >= 2:
                    for k in range(min(struct.unpack(">H", data[s:s + 2])[0], (e - s - 2) // 6)):
                        if struct.unpack(">H", data[s + 4 + 6 * k:s + 6 + 6 * k])[0] in (1, 2):
                            inv["alpha"] = 1
        elif kind == b"uuid" and data[start:start + 16] == JP2_EXIF:
            inv["exif"] = 1
            inv["exif_text"] = exif_text(data[start + 16:end])
        elif kind == b"uuid" and data[start:start + 16] == JP2_XMP:
            inv["xmp"] = 1
        elif kind == b"xml " and b"x:xmpmeta" in data[start:end]:
            inv["xmp"] = 1
    return inv


def ico_inventory(f):
    """An icon's entries: one picture at several sizes, each a BMP or a PNG."""
    head = f.read(6)
    if len(head) < 6 or head[:4] != b"\0\0\1\0":
        return {}
    count = struct.unpack("<H", head[4:6])[0]
    entries = f.read(16 * count)
    # Its transparency is told only of a PNG entry: a BMP entry of 32 bits may be opaque.
    inv = {"pages": 1, "sizes": count, "exif": 0, "xmp": 0, "icc": 0, "depth": 8}
    for k in range(len(entries) // 16):
        offset = struct.unpack("<I", entries[16 * k + 12:16 * k + 16])[0]
        f.seek(offset)
        head = f.read(26)
        if head[:8] == b"\x89PNG\r\n\x1a\n" and len(head) == 26 and head[25] in (4, 6):
            inv["alpha"] = 1
    return inv


def tga_inventory(f):
    head = f.read(18)
    if len(head) < 18 or head[2] not in (1, 2, 3, 9, 10, 11):
        return {}
    return {"pages": 1, "exif": 0, "xmp": 0, "icc": 0, "alpha": 1 if head[17] & 0x0F else 0, "depth": 8}


PSD_BASE_CHANNELS = {0: 1, 1: 1, 2: 1, 3: 3, 4: 4, 7: 1, 8: 1, 9: 3}


def psd_inventory(f):
    """The flattened picture a PSD holds, and its colour profile and XMP among its image
    resources. Its EXIF is left out: ImageMagick moves it where this does not look."""
    head = f.read(26)
    if len(head) < 26 or head[:4] != b"8BPS":
        return {}
    channels, depth, mode = struct.unpack(">H", head[12:14])[0], head[23] | head[22] << 8, head[25]
    inv = {"pages": 1, "icc": 0, "xmp": 0, "depth": 16 if depth > 8 else 8,
           "alpha": 1 if channels > PSD_BASE_CHANNELS.get(mode, 3) else 0}
    f.seek(struct.unpack(">I", f.read(4))[0], 1)
    resources = f.read(min(struct.unpack(">I", f.read(4))[0], RAW_LIMIT))
    at = 0
    while at + 12 <= len(resources) and resources[at:at + 4] == b"8BIM":
        ident = struct.unpack(">H", resources[at + 4:at + 6])[0]
        name = resources[at + 6]
        at += 6 + ((name + 2) & ~1)
        if at + 4 > len(resources):
            break
        size = struct.unpack(">I", resources[at:at + 4])[0]
        if ident == 1039:
            inv["icc"] = 1
        elif ident == 1060:
            inv["xmp"] = 1
        at += 4 + ((size + 1) & ~1)
    return inv


PICTURE_READERS = {"png": png_inventory, "jpg": jpeg_inventory, "gif": gif_inventory, "webp": webp_inventory,
                   "tiff": tiff_inventory, "avif": heif_inventory, "heic": heif_inventory,
                   "heif": heif_inventory, "ppm": pnm_inventory, "pgm": pnm_inventory,
                   "pbm": pnm_inventory, "bmp": bmp_inventory, "jxl": jxl_inventory, "jp2": jp2_inventory,
                   "ico": ico_inventory, "tga": tga_inventory, "psd": psd_inventory}


# --- documents, spreadsheets, presentations -------------------------------------------------

def xml_text(xml):
    return re.sub(rb"<[^<>]*>", b" ", xml)


def words_of(text):
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    return len(re.findall(r"\w+", text))


def language_of(tag):
    tag = tag.decode("ascii", "replace") if isinstance(tag, bytes) else tag
    tag = tag.strip().lower().replace("_", "-").split("-")[0]
    return tag if re.fullmatch(r"[a-z]{2,3}", tag) else ""


def pdf_inventory(path):
    inv = {}
    report = run_tool(["pdfinfo", "-url", path])
    if report is not None:
        urls = set()
        for line in report.splitlines()[1:]:
            fields = line.split(None, 2)
            if len(fields) == 3 and fields[2].strip():
                urls.add(fields[2].strip().decode("utf-8", "replace"))
        inv["links"] = len(urls)
        inv["link_set"] = urls
    report = run_tool(["pdfinfo", path])
    if report is None:
        return {}
    pages = re.search(rb"^Pages:\s+(\d+)", report, re.M)
    if pages:
        inv["pages"] = int(pages.group(1))
    # The catalogue's language, where it stands in plain sight (a compressed object hides it:
    # then the kind is left out).
    with open(path, "rb") as f:
        head = f.read(4 << 20)
        f.seek(0, 2)
        size = f.tell()
        f.seek(max(0, size - (4 << 20)))
        tail = f.read()
    lang = re.search(rb"/Lang\s*\(([^)]{1,35})\)", tail) or re.search(rb"/Lang\s*\(([^)]{1,35})\)", head)
    if lang and language_of(lang.group(1)):
        inv["language"] = language_of(lang.group(1))
    return inv


def outside(data, opening, closings):
    """The pieces of DATA outside the elements that OPENING finds, each closed by the text that
    CLOSINGS gives for its first four bytes (lower case), in one pass: the rest of DATA past an
    element that is never closed is left out."""
    at = 0
    while True:
        found = opening.search(data, at)
        if not found:
            yield data[at:]
            return
        yield data[at:found.start()]
        close = find_closing(data, closings[data[found.start():found.start() + 4].lower()], found.end())
        if close < 0:
            return
        at = close


def find_closing(data, closing, start):
    """Where the element closed by CLOSING (lower case) ends in DATA, from START, or -1."""
    lowered = re.compile(re.escape(closing) + rb"\s*>", re.I)
    found = lowered.search(data, start)
    return found.end() if found else -1


def html_counts(html, inv):
    """Counts of an (X)HTML text, added to INV."""
    body = b" ".join(outside(html, re.compile(rb"(?i)<(?:script|style|head)\b"),
                             {b"<scr": b"</script", b"<sty": b"</style", b"<hea": b"</head"}))
    inv["words"] = inv.get("words", 0) + words_of(xml_text(body))
    inv["pictures"] = inv.get("pictures", 0) + len(re.findall(rb"(?i)<(img|image|svg:image)\b", body))
    for href in re.findall(rb"(?i)<a\b[^<>]*\bhref\s*=\s*[\"']([a-z][a-z0-9+.-]*:[^\"']+)", body):
        if re.match(rb"(?i)(https?|mailto|ftp):", href):
            inv.setdefault("link_set", set()).add(href.decode("utf-8", "replace"))
    # A note counts once, by its reference in the text.
    inv["footnotes"] = inv.get("footnotes", 0) + sum(
        1 for tag in re.findall(rb"(?i)<a\b[^<>]*>", body)
        if re.search(rb"(?i)epub:type\s*=\s*[\"'][^\"']*\bnoteref\b|role\s*=\s*[\"']doc-noteref\b|"
                     rb"class\s*=\s*[\"'][^\"']*\bfootnote-ref\b", tag))
    inv["tables"] = inv.get("tables", 0) + len(re.findall(rb"(?i)<table\b", body))
    inv["headings"] = inv.get("headings", 0) + len(re.findall(rb"(?i)<h[1-6]\b(?![^<>]*class\s*=\s*[\"']title)", body))
    lang = re.search(rb"(?i)<html\b[^<>]*\b(?:xml:)?lang\s*=\s*[\"']([^\"']+)", html)
    if lang and language_of(lang.group(1)) and "language" not in inv:
        inv["language"] = language_of(lang.group(1))


def finish_links(inv):
    if "link_set" in inv:
        inv["links"] = len(inv["link_set"])
    return inv


def zip_part(container, name, limit):
    from zip_part import zip_part as read_part
    return read_part(container, name, limit)


def open_zip(path):
    import zipfile
    try:
        return zipfile.ZipFile(path)
    except (zipfile.BadZipFile, OSError, ValueError):
        return None


def odf_body(path):
    """An ODF file's open container, its content.xml and the body in it; empties when it has none."""
    z = open_zip(path)
    content = zip_part(z, "content.xml", PART_LIMIT) if z else b""
    if not content:
        return None, b"", b""
    return z, content, content.split(b"<office:body>", 1)[-1]


def docx_inventory(path):
    z = open_zip(path)
    if not z:
        return {}
    doc = zip_part(z, "word/document.xml", PART_LIMIT)
    if not doc:
        return {}
    rels = zip_part(z, "word/_rels/document.xml.rels", PART_LIMIT)
    targets = dict(re.findall(rb'<Relationship\b[^<>]*?Id="([^"<>]+)"[^<>]*?Target="([^"<>]+)"[^<>]*TargetMode="External"',
                              rels))
    targets.update(re.findall(rb'<Relationship\b[^<>]*?TargetMode="External"[^<>]*?Id="([^"<>]+)"[^<>]*?Target="([^"<>]+)"',
                              rels))
    links = set()
    for rid in re.findall(rb'<w:hyperlink\b[^<>]*\br:id="([^"<>]+)"', doc):
        if rid in targets:
            links.add(targets[rid].decode("utf-8", "replace"))
    texts = b" ".join(re.findall(rb"<w:t(?:\s[^<>]*)?>([^<]*)</w:t>", doc))
    footnotes = zip_part(z, "word/footnotes.xml", PART_LIMIT)
    inv = {
        "words": words_of(texts),
        "pictures": len(re.findall(rb"<(?:a:blip|v:imagedata)\b", doc)),
        "link_set": links,
        "footnotes": len(re.findall(rb"<w:(?:footnote|endnote)Reference\b", doc)),
        "tables": len(re.findall(rb"<w:tbl>", doc)),
        "headings": len(re.findall(rb'<w:pStyle w:val="[Hh]eading\s?\d+"', doc)),
    }
    if footnotes:
        inv["words"] += words_of(b" ".join(re.findall(rb"<w:t(?:\s[^<>]*)?>([^<]*)</w:t>", footnotes)))
    styles = zip_part(z, "word/styles.xml", PART_LIMIT)
    defaults = styles.split(b"<w:docDefaults>", 1)[-1].split(b"</w:docDefaults>", 1)[0]
    lang = re.search(rb'<w:lang\b[^<>]*\bw:val="([^"<>]+)"', defaults) or \
        re.search(rb'<w:lang\b[^<>]*\bw:val="([^"<>]+)"', doc)
    if lang and language_of(lang.group(1)):
        inv["language"] = language_of(lang.group(1))
    inv["headers"] = 0
    for name in z.namelist():
        if re.fullmatch(r"word/(?:header|footer)\d*\.xml", name) and \
                re.search(rb"<w:t(?:\s[^<>]*)?>[^<]*\w", zip_part(z, name, PART_LIMIT)):
            inv["headers"] = 1
            break
    return finish_links(inv)


def odf_headers(z):
    """1 where an ODF file's master pages have a header or footer with text (a page number
    included), else 0."""
    master = zip_part(z, "styles.xml", PART_LIMIT).split(b"<office:master-styles", 1)[-1]
    for piece in re.split(rb"<style:(?:header|footer)(?:-left|-first)?(?=[\s>/])", master)[1:]:
        if re.search(rb"\w", xml_text(b"<" + re.split(rb"</style:(?:header|footer)", piece, maxsplit=1)[0])):
            return 1
    return 0


def odf_language(z, content):
    styles = zip_part(z, "styles.xml", PART_LIMIT)
    paragraph = styles.split(b'style:family="paragraph"', 1)[-1].split(b"</style:default-style>", 1)[0]
    lang = re.search(rb'fo:language="([^"<>]+)"', paragraph) or \
        re.search(rb'fo:language="([a-zA-Z]{2,3})"', content) or \
        re.search(rb"<dc:language>([^<]+)</dc:language>", zip_part(z, "meta.xml", PART_LIMIT))
    return language_of(lang.group(1)) if lang else ""


def odt_inventory(path):
    z, content, body = odf_body(path)
    if not content:
        return {}
    links = {h.decode("utf-8", "replace") for h in
             re.findall(rb'<text:a\b[^<>]*xlink:href="((?:https?|mailto|ftp):[^"]+)"', body)}
    inv = {
        "words": words_of(xml_text(re.sub(rb"<text:note-citation\b[^<>]*>[^<]*</text:note-citation>", b" ", body))),
        "pictures": len(re.findall(rb"<draw:image\b", body)),
        "link_set": links,
        "footnotes": len(re.findall(rb"<text:note[\s>]", body)),
        "tables": len(re.findall(rb"<table:table[\s>]", body)),
        "headings": len(re.findall(rb"<text:h\b", body)),
        "headers": odf_headers(z),
    }
    lang = odf_language(z, content)
    if lang:
        inv["language"] = lang
    return finish_links(inv)


def epub_inventory(path):
    z = open_zip(path)
    if not z:
        return {}
    container = zip_part(z, "META-INF/container.xml", PART_LIMIT)
    opf_name = re.search(rb'full-path="([^"<>]+)"', container)
    if not opf_name:
        return {}
    opf_name = opf_name.group(1).decode("utf-8", "replace")
    opf = zip_part(z, opf_name, PART_LIMIT)
    base = opf_name.rsplit("/", 1)[0] + "/" if "/" in opf_name else ""
    items = {}
    for item in re.findall(rb"<(?:opf:)?item\b[^<>]*>", opf):
        ident = re.search(rb'\bid="([^"<>]+)"', item)
        href = re.search(rb'\bhref="([^"<>]+)"', item)
        if ident and href and b"nav" not in (re.search(rb'\bproperties="([^"]*)"', item) or [b"", b""])[1]:
            items[ident.group(1)] = href.group(1).decode("utf-8", "replace")
    inv = {"link_set": set(), "headers": 0}
    total = 0
    for ref in re.findall(rb'<(?:opf:)?itemref\b[^<>]*\bidref="([^"<>]+)"', opf):
        name = items.get(ref)
        if not name:
            continue
        part = zip_part(z, base + name, PART_LIMIT)
        total += len(part)
        if total > PARTS_LIMIT:
            return {}
        html_counts(part, inv)
    inv.pop("language", None)
    lang = re.search(rb"<dc:language[^<>]*>([^<]+)</dc:language>", opf)
    if lang and language_of(lang.group(1)):
        inv["language"] = language_of(lang.group(1))
    return finish_links(inv)


def read_raw(path):
    with open(path, "rb") as f:
        data = f.read(RAW_LIMIT + 1)
    return data if len(data) <= RAW_LIMIT else None


def html_inventory(path):
    data = read_raw(path)
    if data is None:
        return {}
    inv = {"link_set": set(), "headers": 0}
    html_counts(data, inv)
    return finish_links(inv)


def markdown_inventory(path):
    data = read_raw(path)
    if data is None:
        return {}
    text = b" ".join(data.split(b"```")[::2])
    links = set(re.findall(rb"\]\(((?:https?|mailto|ftp):[^()\[\]\s]+)", text)) | \
        set(re.findall(rb"<((?:https?|ftp)://[^<>\s]+)>", text))
    inv = {
        # A picture's description is no word of the text: a typeset document keeps it apart.
        "words": words_of(re.sub(rb"!\[[^\[\]]*\]\([^()]*\)|\]\([^()\[\]\s]*\)|[#*_>`|\[\]!-]", b" ", text)),
        "pictures": len(re.findall(rb"!\[[^\[\]]*\]\(", text)) + len(re.findall(rb"(?i)<img\b", text)),
        "link_set": {l.decode("utf-8", "replace") for l in links},
        "footnotes": len(re.findall(rb"(?m)^\[\^[^\[\]\n]+\]:", text)),
        # Under its head row: a pipe table's rule, a simple table's dashes in columns, a grid's.
        "tables": len(re.findall(rb"(?m)^[ \t]*\|?[ \t]*:?-{3,}:?[ \t]*\||^ {0,3}-{2,}(?: +-{2,})+ *$|^\+[=:]+\+", text)),
        "headings": len(re.findall(rb"(?m)^#{1,6}\s", text)),
        "headers": 0,
    }
    return finish_links(inv)


def fb2_inventory(path):
    data = read_raw(path)
    if data is None:
        return {}
    body = data.split(b"<body", 1)[-1]
    inv = {
        "words": words_of(xml_text(body.split(b"<binary", 1)[0])),
        "pictures": len(re.findall(rb"<image\b", body)),
        "link_set": {h.decode("utf-8", "replace") for h in
                     re.findall(rb'<a\b[^<>]*href="((?:https?|mailto|ftp):[^"]+)"', body)},
        "footnotes": len(re.findall(rb'<a\b[^<>]*type="note"', body)),
        "tables": len(re.findall(rb"<table\b", body)),
        "headers": 0,
    }
    lang = re.search(rb"<lang>([^<]+)</lang>", data)
    if lang and language_of(lang.group(1)):
        inv["language"] = language_of(lang.group(1))
    return finish_links(inv)


def rtf_inventory(path):
    data = read_raw(path)
    if data is None:
        return {}
    links = {h.decode("latin-1") for h in re.findall(rb'HYPERLINK\s+\\?"?((?:https?|mailto|ftp):[^"\\}\s]+)', data)}
    return finish_links({
        # A picture's stand-in for older readers (\nonshppict) is the same picture again.
        "pictures": len(re.findall(rb"\{\\pict\b", data)) - len(re.findall(rb"\{\\nonshppict\s*\{\\pict\b", data)),
        "link_set": links,
        "footnotes": len(re.findall(rb"\{(?:\\\*)?\\footnote\b", data)),
        "tables": 1 if re.search(rb"\\trowd\b", data) else 0,
        "headers": 1 if re.search(rb"\{\\(?:header|footer)[lrf]?\b", data) else 0,
    })


def text_inventory(path):
    data = read_raw(path)
    return {"words": words_of(data), "headers": 0} if data is not None else {}


def xlsx_inventory(path):
    z = open_zip(path)
    if not z:
        return {}
    book = zip_part(z, "xl/workbook.xml", PART_LIMIT)
    if not book:
        return {}
    inv = {"sheets": len(re.findall(rb"<sheet\b", book)), "cells": 0, "formulas": 0, "comments": 0}
    total = 0
    for name in z.namelist():
        if re.fullmatch(r"xl/worksheets/sheet\d+\.xml", name):
            part = zip_part(z, name, PART_LIMIT)
            inv["cells"] += len(re.findall(rb"<c\b[^<>]*>\s*(?:<f\b[^<>]*(?:/>|>[^<]*</f>)\s*)?<(?:v|is)>", part))
            inv["formulas"] += len(re.findall(rb"<f\b", part))
        elif re.fullmatch(r"xl/comments\d*\.xml", name) or re.fullmatch(r"xl/threadedComments/[^/]+\.xml", name):
            part = zip_part(z, name, PART_LIMIT)
            if name.startswith("xl/comments"):
                inv["comments"] += len(re.findall(rb"<comment\b", part))
        else:
            continue
        total += len(part)
        if total > PARTS_LIMIT:
            return {}
    return inv


def ods_inventory(path):
    z, content, body = odf_body(path)
    if not content:
        return {}
    cells = 0
    for cell in re.findall(rb"<table:table-cell\b([^<>]*)>", body):
        if b"office:value-type" in cell:
            repeat = re.search(rb'table:number-columns-repeated="(\d+)"', cell)
            cells += min(int(repeat.group(1)), 16384) if repeat else 1
    return {
        "sheets": len(re.findall(rb"<table:table[\s>]", body)),
        "cells": cells,
        "formulas": len(re.findall(rb"table:formula=", body)),
        "comments": len(re.findall(rb"<office:annotation[\s>]", body)),
    }


def csv_inventory(path):
    data = read_raw(path)
    if data is None:
        return {}
    cells = sum(1 for line in data.splitlines() for field in line.split(b",") if field.strip(b' "'))
    return {"sheets": 1, "cells": cells, "formulas": 0, "comments": 0}


def pptx_inventory(path):
    z = open_zip(path)
    if not z:
        return {}
    pres = zip_part(z, "ppt/presentation.xml", PART_LIMIT)
    if not pres:
        return {}
    inv = {"pages": len(re.findall(rb"<p:sldId\b", pres)), "notes": 0, "pictures": 0}
    total = 0
    for name in z.namelist():
        if re.fullmatch(r"ppt/slides/slide\d+\.xml", name):
            part = zip_part(z, name, PART_LIMIT)
            inv["pictures"] += len(re.findall(rb"<p:pic>", part))
            if re.search(rb'<p:sld\b[^<>]*\bshow="0"', part):
                inv["hidden"] = inv.get("hidden", 0) + 1
        elif re.fullmatch(r"ppt/notesSlides/notesSlide\d+\.xml", name):
            part = zip_part(z, name, PART_LIMIT)
            for shape in part.split(b"<p:sp>")[1:]:
                placeholder = re.search(rb'<p:ph\b[^<>]*\btype="(\w+)"', shape)
                if (not placeholder or placeholder.group(1) == b"body") and re.search(rb"<a:t>[^<]*\w", shape):
                    inv["notes"] += 1
                    break
        else:
            continue
        total += len(part)
        if total > PARTS_LIMIT:
            return {}
    return inv


def odp_inventory(path):
    z, content, body = odf_body(path)
    if not content:
        return {}
    pages = [page.split(b"</draw:page>", 1)[0] for page in re.split(rb"<draw:page[\s>]", body)[1:]]
    inv = {"pages": len(pages), "notes": 0, "pictures": 0}
    for page in pages:
        slide, _, notes = page.partition(b"<presentation:notes")
        if re.search(rb"<text:(?:p|span)\b[^<>]*>[^<]*\w", notes):
            inv["notes"] += 1
        inv["pictures"] += len(re.findall(rb"<draw:image\b", slide))
    return inv


# --- DjVu, and the compound files of older office programs ------------------------------

def djvu_inventory(path):
    """A DjVu document's pages: the page forms of a bundled document (an indirect one's pages
    are files beside it, which no conversion here reads), or the one page of a single one."""
    with open(path, "rb") as f:
        head = f.read(16)
        if head[:8] != b"AT&TFORM":
            return {}
        if head[12:16] == b"DJVU":
            return {"pages": 1}
        if head[12:16] != b"DJVM":
            return {}
        end = 12 + struct.unpack(">I", head[8:12])[0]
        at, pages = 16, 0
        while at + 12 <= end and pages < MAX_PAGES:
            f.seek(at)
            chunk = f.read(12)
            if len(chunk) < 12:
                break
            size = struct.unpack(">I", chunk[4:8])[0]
            if chunk[:4] == b"DIRM" and size and not chunk[8] & 0x80:
                return {}
            if chunk[:4] == b"FORM" and chunk[8:12] == b"DJVU":
                pages += 1
            at += 8 + size + (size & 1)
    return {"pages": pages} if pages else {}


# A compound file (xls, doc, ppt) is a small file system: a header, a table of sector chains
# (FAT), a directory of 128-byte entries, and a mini stream of 64-byte sectors for the small
# streams. Every chain is walked at most as many steps as the file has sectors.
ENDOFCHAIN = 0xFFFFFFFE


def cfb_streams(path, wanted, limit):
    """The top-level streams of a compound file named in WANTED, {name: bytes}, each at most
    LIMIT bytes and all together too; {} where the file is no compound file or its tables are
    damaged."""
    with open(path, "rb") as f:
        head = f.read(512)
        if len(head) < 512 or head[:8] != b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1":
            return {}
        f.seek(0, 2)
        size = f.tell()
        shift, mini_shift = struct.unpack("<HH", head[30:34])
        if shift not in (9, 12) or mini_shift != 6:
            return {}
        sector = 1 << shift
        sectors = (size + sector - 1) // sector  # a bound on every table
        fat_count, dir_start = struct.unpack("<I", head[44:48])[0], struct.unpack("<I", head[48:52])[0]
        cutoff, minifat_start, minifat_count, difat_start, difat_count = struct.unpack("<IIIII", head[56:76])
        if fat_count > sectors:
            return {}

        def read_sector(n):
            if n >= sectors:
                raise ValueError
            f.seek(sector * (n + 1))
            return f.read(sector)

        fat_sectors = list(struct.unpack("<109I", head[76:512]))
        at = difat_start
        for _ in range(min(difat_count, sectors)):
            if at >= ENDOFCHAIN - 1:
                break
            block = struct.unpack("<%dI" % (sector // 4), read_sector(at))
            fat_sectors += block[:-1]
            at = block[-1]
        fat = b"".join(read_sector(n) for n in fat_sectors[:fat_count])

        def chain(start, table, bound):
            """The sectors of a chain in TABLE (bytes of numbers), at most BOUND of them."""
            at, seen = start, 0
            while at < len(table) // 4 and seen <= bound:
                yield at
                at, seen = struct.unpack_from("<I", table, 4 * at)[0], seen + 1
            if seen > bound:
                raise ValueError

        def read_chain(start, most):
            out = bytearray()
            for n in chain(start, fat, sectors):
                out += read_sector(n)
                if len(out) >= most:
                    break
            return bytes(out[:most])

        directory = read_chain(dir_start, min(limit, sectors * sector))
        entries = [directory[k:k + 128] for k in range(0, len(directory) - 127, 128)]
        if not entries or entries[0][66] != 5:
            return {}

        def entry(k):
            e = entries[k]
            name_size = min(struct.unpack("<H", e[64:66])[0], 64)
            name = e[:max(name_size - 2, 0)].decode("utf-16-le", "replace")
            left, right, child = struct.unpack("<III", e[68:80])
            start, length = struct.unpack("<II", e[116:124])
            return name, e[66], left, right, child, start, length

        # The root's children: a tree of siblings, walked with a bound.
        top, todo, seen = {}, [entry(0)[4]], set()
        while todo:
            k = todo.pop()
            if k >= len(entries) or k in seen:
                continue
            seen.add(k)
            name, kind, left, right, _, start, length = entry(k)
            todo += [left, right]
            if kind == 2:
                top[name] = (start, length)
        root_start, root_size = entry(0)[5], entry(0)[6]
        out, total = {}, 0
        for name in wanted:
            if name not in top:
                continue
            start, length = top[name]
            if length > limit or total + length > limit:
                return {}
            total += length
            if length >= cutoff:
                out[name] = read_chain(start, length)
                continue
            mini = read_chain(root_start, min(root_size, limit))
            minifat = b"" if minifat_count > sectors else read_chain(minifat_start, minifat_count * sector)
            data = bytearray()
            for n in chain(start, minifat, len(minifat) // 4):
                data += mini[n * 64:n * 64 + 64]
                if len(data) >= length:
                    break
            out[name] = bytes(data[:length])
        return out


# Records of BIFF8 that hold a cell's value (NUMBER, RK, LABELSST, LABEL, BOOLERR, FORMULA,
# RSTRING); MULRK holds several.
VALUE_RECORDS = {0x0203, 0x027E, 0x00FD, 0x0204, 0x0205, 0x0006, 0x00D6}


def xls_inventory(path):
    """An Excel 97-2003 workbook's sheets (worksheets and chart sheets, from the globals), and
    its worksheets' cells with a value, formulas and comments (their records)."""
    book = cfb_streams(path, ["Workbook"], PARTS_LIMIT).get("Workbook")
    if not book or book[:4] != b"\x09\x08\x10\x00" or book[4:6] != b"\x00\x06":
        return {}
    inv = {"sheets": 0, "cells": 0, "formulas": 0, "comments": 0}
    kinds, at = [], 0      # the substreams open (their BOF's kind), innermost last
    while at + 4 <= len(book):
        kind, size = struct.unpack("<HH", book[at:at + 4])
        body = book[at + 4:at + 4 + size]
        at += 4 + size
        if kind == 0x0809:
            kinds.append(struct.unpack("<H", body[2:4])[0] if len(body) >= 4 else 0)
        elif kind == 0x000A:
            if kinds:
                kinds.pop()
        elif kind == 0x002F:    # encrypted: its records cannot be read
            return {}
        elif kinds == [0x0005] and kind == 0x0085 and len(body) >= 6 and body[5] in (0, 2):
            inv["sheets"] += 1
        elif kinds == [0x0010]:
            if kind in VALUE_RECORDS:
                inv["cells"] += 1
                if kind == 0x0006:
                    inv["formulas"] += 1
            elif kind == 0x00BD and size >= 6:
                inv["cells"] += (size - 6) // 6
            elif kind == 0x0221 and size >= 6:
                # An array formula is one formula, whose cells each hold a FORMULA record.
                first, last, col1, col2 = struct.unpack("<HHBB", body[:6])
                inv["formulas"] -= max(0, (last - first + 1) * (col2 - col1 + 1) - 1)
            elif kind == 0x001C:
                inv["comments"] += 1
    return inv


def doc_inventory(path):
    """A Word 97-2003 document's words (of its text, notes and text boxes, read through its
    piece table; a field's code left out), its footnotes and endnotes (their reference
    tables' sizes), and the links of its HYPERLINK fields."""
    streams = cfb_streams(path, ["WordDocument", "0Table", "1Table"], PARTS_LIMIT)
    word = streams.get("WordDocument", b"")
    if len(word) < 530 or struct.unpack("<H", word[:2])[0] != 0xA5EC:
        return {}
    flags = struct.unpack("<H", word[10:12])[0]
    if flags & 0x0100:   # encrypted
        return {}
    table = streams.get("1Table" if flags & 0x0200 else "0Table", b"")
    ccp_text, ccp_ftn, ccp_hdd, _, ccp_atn, ccp_edn, ccp_txbx = struct.unpack("<7I", word[76:104])

    def fc_lcb(index):
        return struct.unpack("<II", word[154 + 8 * index:162 + 8 * index])

    def notes(index):
        _, lcb = fc_lcb(index)
        return (lcb - 4) // 6 if lcb >= 10 else 0

    fc, lcb = fc_lcb(33)
    clx = table[fc:fc + lcb]
    at = 0
    while at < len(clx) and clx[at] == 1:   # property pieces ahead of the piece table
        at += 3 + struct.unpack("<H", clx[at + 1:at + 3])[0]
    if at + 5 > len(clx) or clx[at] != 2:
        return {}
    size = struct.unpack("<I", clx[at + 1:at + 5])[0]
    plc = clx[at + 5:at + 5 + size]
    n = (len(plc) - 4) // 12
    if n < 1:
        return {}
    cps = struct.unpack("<%dI" % (n + 1), plc[:4 * (n + 1)])
    wanted = [(0, ccp_text), (ccp_text, ccp_text + ccp_ftn)]
    start_txbx = ccp_text + ccp_ftn + ccp_hdd + ccp_atn + ccp_edn
    wanted.append((start_txbx, start_txbx + ccp_txbx))
    wanted.append((ccp_text + ccp_ftn, ccp_text + ccp_ftn + ccp_hdd))
    parts, headers = [], []
    for k in range(n):
        cp0, cp1 = cps[k], cps[k + 1]
        piece_fc = struct.unpack("<I", plc[4 * (n + 1) + 8 * k + 2:4 * (n + 1) + 8 * k + 6])[0]
        compressed = piece_fc & 0x40000000
        offset = (piece_fc & 0x3FFFFFFF) // 2 if compressed else piece_fc & 0x3FFFFFFF
        for story, (lo, hi) in enumerate(wanted):
            a, b = max(cp0, lo), min(cp1, hi)
            if a >= b:
                continue
            if compressed:
                piece = word[offset + a - cp0:offset + b - cp0].decode("cp1252", "replace")
            else:
                piece = word[offset + 2 * (a - cp0):offset + 2 * (b - cp0)].decode("utf-16-le", "replace")
            (headers if story == 3 else parts).append(piece)
    text = "".join(parts)
    # A field's code (between marks 0x13 and 0x14) is no text of the document: its links are.
    codes = re.findall(r"\x13([^\x13\x14\x15]*)", text)
    links = set()
    for code in codes:
        found = re.match(r'\s*HYPERLINK\s+"?((?:https?|mailto|ftp):[^"\s]+)', code)
        if found:
            links.add(found.group(1))
    shown = re.sub(r"\x13[^\x13\x14\x15]*", " ", text)
    # The header stories hold the notes' separators too, which are marks with no word.
    headers = 1 if re.search(r"\w", re.sub(r"\x13[^\x13\x14\x15]*", " ", "".join(headers))) else 0
    return {"words": words_of(shown), "footnotes": notes(2) + notes(46), "link_set": links, "links": len(links),
            "headers": headers}


def records(data, at, end):
    """(type, instance, version, body start, body end) of each record of a PowerPoint stream
    from AT to END (its drawings' records have the same head); a version of 15 is a container."""
    while at + 8 <= end:
        ver_inst, kind, size = struct.unpack("<HHI", data[at:at + 8])
        body = at + 8
        if body + size > end:
            return
        yield kind, ver_inst >> 4, ver_inst & 0xF, body, body + size
        at = body + size


def has_words(data, start, end, depth=0):
    """Whether a container holds text with a word (placeholders of a slide's number or date
    hold a mark, "*", alone)."""
    for kind, inst, ver, s, e in records(data, start, end):
        if ver == 0xF and depth < 12:
            if has_words(data, s, e, depth + 1):
                return True
        elif kind in (0x0FA0, 0x0FA8):
            text = data[s:e].decode("utf-16-le" if kind == 0x0FA0 else "cp1252", "replace")
            if re.search(r"\w", text):
                return True
    return False


def pictures_in(data, start, end, depth=0):
    """The shapes of a container filled with a picture (a property list naming a picture, pib)."""
    count = 0
    for kind, inst, ver, s, e in records(data, start, end):
        if ver == 0xF and depth < 12:
            count += pictures_in(data, s, e, depth + 1)
        elif kind == 0xF00B:
            ids = [struct.unpack("<H", data[s + 6 * k:s + 6 * k + 2])[0] & 0x3FFF
                   for k in range(min(inst, (e - s) // 6))]
            count += 0x0104 in ids
    return count


def ppt_inventory(path):
    """A PowerPoint 97-2003 presentation's slides (its slide list), the notes pages with words,
    and the pictures on its slides; nothing for a file saved in steps, whose stream keeps older
    copies of its slides."""
    streams = cfb_streams(path, ["PowerPoint Document", "Current User"], PARTS_LIMIT)
    doc, user = streams.get("PowerPoint Document", b""), streams.get("Current User", b"")
    if len(user) < 20:
        return {}
    edit = struct.unpack("<I", user[16:20])[0]
    if edit + 8 + 28 > len(doc) or struct.unpack("<H", doc[edit + 2:edit + 4])[0] != 0x0FF5:
        return {}
    if struct.unpack("<I", doc[edit + 8 + 8:edit + 8 + 12])[0] != 0:
        return {}
    inv = {"pages": 0, "notes": 0, "pictures": 0}
    for kind, inst, ver, s, e in records(doc, 0, len(doc)):
        if kind == 0x03E8:
            for inner, inst2, _, s2, e2 in records(doc, s, e):
                if inner == 0x0FF0 and inst2 == 0:
                    inv["pages"] = sum(1 for k, *_ in records(doc, s2, e2) if k == 0x03F3)
        elif kind == 0x03EE:
            inv["pictures"] += pictures_in(doc, s, e)
        elif kind == 0x03F0:
            # A slide's notes page names its slide; the notes master names none.
            first = next(records(doc, s, e), None)
            if first and first[0] == 0x03F1 and first[4] - first[3] >= 4 and \
                    struct.unpack("<I", doc[first[3]:first[3] + 4])[0] and has_words(doc, s, e):
                inv["notes"] += 1
    return inv


DOCUMENT_READERS = {"docx": docx_inventory, "odt": odt_inventory, "epub": epub_inventory, "html": html_inventory,
                    "md": markdown_inventory, "fb2": fb2_inventory, "rtf": rtf_inventory, "txt": text_inventory,
                    "pdf": pdf_inventory, "xlsx": xlsx_inventory, "ods": ods_inventory, "csv": csv_inventory,
                    "pptx": pptx_inventory, "odp": odp_inventory, "djvu": djvu_inventory, "doc": doc_inventory,
                    "xls": xls_inventory, "ppt": ppt_inventory}


# --- sound and video ----------------------------------------------------------------------

USER_TAGS = {"title": "title", "artist": "artist", "album": "album", "album_artist": "album_artist",
             "albumartist": "album_artist", "album artist": "album_artist", "date": "date", "year": "date",
             "genre": "genre", "track": "track", "tracknumber": "track", "disc": "disc", "discnumber": "disc",
             "composer": "composer", "comment": "comment", "description": "comment", "copyright": "copyright",
             "lyrics": "lyrics", "performer": "performer", "publisher": "publisher"}


def run_tool(args):
    """A tool's standard output, at most REPORT_LIMIT bytes, or None when it fails."""
    import subprocess
    try:
        with subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL) as tool:
            out = tool.stdout.read(REPORT_LIMIT + 1)
            if len(out) > REPORT_LIMIT:
                tool.kill()
                tool.wait()
                return None
            tool.stdout.read()
            return out if tool.wait() == 0 else None
    except OSError:
        return None


ALPHA_FORMATS = ("yuva", "rgba", "bgra", "argb", "abgr", "gbrap", "ya8", "ya16")


def video_alpha(stream):
    """1 for a video of transparent pixels: a pixel format with alpha, or a VP8 or VP9 stream
    whose alpha rides beside it, which its container marks (ffmpeg's decoder reads none)."""
    tags = {str(key).lower(): str(value) for key, value in (stream.get("tags") or {}).items()}
    return int(str(stream.get("pix_fmt", "")).startswith(ALPHA_FORMATS) or tags.get("alpha_mode") == "1")


def media_inventory(fmt, path):
    report = run_tool(["ffprobe", "-v", "error", "-of", "json", "-show_entries",
                       "stream=codec_type,channels,pix_fmt:stream_tags:"
                       "stream_disposition=attached_pic:"
                       "format_tags:chapter=id", path])
    if report is None:
        return {}
    import json
    try:
        probe = json.loads(report)
    except ValueError:
        return {}
    inv = {"video": 0, "audio": 0, "subtitles": 0, "attachments": 0, "covers": 0, "chapters": 0,
           "channels": 0, "alpha": 0}
    languages, tags = set(), set()
    for key in (probe.get("format", {}).get("tags") or {}):
        if key.lower() in USER_TAGS:
            tags.add(USER_TAGS[key.lower()])
    for stream in probe.get("streams", []):
        kind = stream.get("codec_type")
        stream_tags = stream.get("tags") or {}
        if kind == "video" and (stream.get("disposition") or {}).get("attached_pic"):
            inv["covers"] += 1
        elif kind == "video":
            inv["video"] += 1
            inv["alpha"] += video_alpha(stream)
        elif kind == "audio":
            inv["audio"] += 1
            inv["channels"] = max(inv["channels"], int(stream.get("channels") or 0))
            # An Ogg stream carries the work's tags, its title among them; another's title is
            # the track's name.
            for key in stream_tags:
                if key.lower() in USER_TAGS and (key.lower() != "title" or fmt in OGG):
                    tags.add(USER_TAGS[key.lower()])
        elif kind == "subtitle":
            inv["subtitles"] += 1
        elif kind == "attachment":
            inv["attachments"] += 1
        if kind in ("audio", "subtitle"):
            lang = language_of(str(stream_tags.get("language", "")))
            if lang and lang != "und":
                languages.add(lang)
    inv["chapters"] = len(probe.get("chapters", []))
    inv["tag_set"] = tags
    inv["language_set"] = languages
    return inv


# --- the comparison -------------------------------------------------------------------------

def inventory(fmt, path):
    try:
        if fmt in PICTURE_READERS:
            with open(path, "rb") as f:
                return PICTURE_READERS[fmt](f)
        if fmt in DOCUMENT_READERS:
            return DOCUMENT_READERS[fmt](path)
        if fmt in MEDIA:
            return media_inventory(fmt, path)
    except Exception:  # noqa: BLE001 - a file it cannot read has no inventory, and no comparison
        pass
    return {}


def family(fmt):
    if fmt in PICTURES:
        return "pictures"
    if fmt in MEDIA:
        return "media"
    if fmt in SHEETS:
        return "sheets"
    if fmt in SLIDES:
        return "slides"
    if fmt in DOCUMENTS:
        return "documents"
    return ""


# What a target written here holds: pages at most, picture kinds, the largest depth.
ONE_PICTURE = {"png", "jpg", "bmp", "ppm", "pgm", "pbm", "avif", "heic", "heif", "jp2", "tga"}
MANY_PICTURES = "gif, webp or tiff"
PICTURE_HOLDS = {
    "png": {"exif", "xmp", "icc", "text", "alpha"}, "jpg": {"exif", "xmp", "icc", "text"},
    "webp": {"exif", "xmp", "icc", "text", "alpha"}, "tiff": {"exif", "xmp", "icc", "text", "alpha"},
    "avif": {"exif", "xmp", "icc", "text", "alpha"}, "heic": {"exif", "xmp", "icc", "text", "alpha"},
    "heif": {"exif", "xmp", "icc", "text", "alpha"}, "gif": {"alpha"},
    "jxl": {"exif", "xmp", "icc", "text", "alpha"}, "jp2": {"exif", "xmp", "icc", "text", "alpha"},
    "ico": {"alpha"}, "tga": {"alpha"},
}
DEPTH_HOLDS = {"png": 16, "tiff": 16, "ppm": 16, "pgm": 16, "avif": 12, "heic": 10, "heif": 10, "jxl": 16, "jp2": 16}
PICTURE_WORDS = {
    "exif": ("the EXIF data (camera, date, place)", "jpg, png, tiff or webp"),
    "xmp": ("the XMP data (rights, keywords, captions)", "jpg, png, tiff or webp"),
    "icc": ("the colour profile", "jpg, png, tiff or webp"),
    "text": ("the text fields (such as artist, title or comment)", "png, jpg, tiff or webp"),
    "alpha": ("the transparency (the picture is set on white)", "png, webp or tiff"),
}


def plural(n, one, many=None):
    return f"1 {one}" if n == 1 else f"{n} {many or one + 's'}"


def compare_pages(src, out, target, unit, pick, lines):
    have, kept = src.get("pages"), out.get("pages")
    if have is None or kept is None or kept >= have:
        return
    if kept <= 1 and target in ONE_PICTURE:
        lines.append(("pages", f"kept the first of {have} {unit} of `{{}}`: a .{target} file holds one picture;"
                               f" pick {pick} for all"))
    elif kept <= 1:
        lines.append(("pages", f"kept the first of {have} {unit} of `{{}}`"))
    else:
        lines.append(("pages", f"kept {kept} of the {have} {unit} of `{{}}`"))


def compare_sizes(src, out, target, lines):
    """An icon's sizes, and the frames of an animation whose count its header states not."""
    have, kept = src.get("sizes", 1), out.get("sizes", out.get("pages", 1))
    if have > 1 and kept < have:
        text = f"kept {kept} of the {have} sizes of `{{}}`"
        if kept <= 1 and target in ONE_PICTURE:
            text += f": a .{target} file holds one picture; pick tiff for all"
        lines.append(("pages", text))
    if src.get("animated") and out.get("pages", 1) <= 1 and not out.get("animated"):
        lines.append(("pages", "kept the first frame of the animation `{}`"))


def compare(source, src, target, out):
    lines = []
    sf, tf = family(source), family(target)
    if sf == "pictures" and tf == "pictures":
        compare_pages(src, out, target, "pages" if source == "tiff" else "frames",
                      "tiff" if source == "tiff" else MANY_PICTURES, lines)
        compare_sizes(src, out, target, lines)
        holds = PICTURE_HOLDS.get(target, set())
        # Text fields count wherever they lie, the EXIF block included; those that lay in an
        # EXIF block alone are said with it.
        exif_only = not src.get("text")
        src = dict(src, text=src.get("text", 0) or src.get("exif_text", 0))
        if "text" in out:
            out = dict(out, text=out.get("text") or out.get("exif_text", 0))
        for kind, (what, pick) in PICTURE_WORDS.items():
            if kind == "text" and exif_only and src.get("exif") and out.get("exif") == 0:
                continue
            if src.get(kind) and out.get(kind) == 0:
                if kind in holds:
                    lines.append((kind, f"left out {what} of `{{}}`"))
                else:
                    lines.append((kind, f"left out {what} of `{{}}`: a .{target} file written here holds none;"
                                        f" pick {pick} to keep it"))
        have, kept = src.get("depth"), out.get("depth")
        if have and kept and kept < have:
            most = DEPTH_HOLDS.get(target, 8)
            text = f"reduced the {have} bits a channel of `{{}}` to {kept}"
            if most < have:
                text += f": a .{target} file written here holds at most {most}; pick png or tiff for {have}"
            lines.append(("depth", text))
    elif sf in ("documents", "slides") and tf == "pictures":
        compare_pages(src, out, target, "slides" if sf == "slides" else "pages",
                      "pdf" if sf == "slides" else "tiff" if source == "pdf" else "pdf or tiff", lines)
    elif sf == "media" and tf == "media":
        compare_media(src, target, out, lines)
    elif sf == "documents" and tf == "documents":
        compare_documents(src, target, out, lines)
    elif sf == "sheets" and tf == "sheets":
        compare_sheets(src, target, out, lines)
    elif sf == "slides" and (tf == "slides" or target == "pdf"):
        compare_slides(src, target, out, lines)
    return lines


def compare_media(src, target, out, lines):
    if not src or not out:
        return
    audio_target = target in AUDIO_ONLY
    holds_one = {"mp3", "m4a", "m4b", "flac", "ogg", "opus", "wav", "aiff", "aac", "ac3", "caf", "au", "amr",
                 "wv", "flv", "w64", "voc", "tta", "wma"}
    # A sound target holds no picture side: leaving it out is what the user asked for.
    kinds = [("audio", "audio track")]
    if not audio_target:
        kinds += [("video", "video track"), ("subtitles", "subtitle track"), ("attachments", "attachment")]
    for kind, thing in kinds:
        have, kept = src[kind], out[kind]
        if kept >= have:
            continue
        if kept == 0:
            text = f"left out the {plural(have, thing)[2:] if have == 1 else plural(have, thing)} of `{{}}`"
        else:
            text = f"kept {kept} of the {have} {thing}s of `{{}}`"
        if kind == "audio" and target in holds_one:
            text += f": a .{target} file holds one; pick mkv or mp4 for all"
        lines.append((kind, text))
    if src["covers"] > out["covers"]:
        text = "left out the cover picture" + ("s" if src["covers"] > 1 else "") + " of `{}`"
        if out["covers"] or target in {"mp3", "flac", "m4a", "m4b", "aiff", "mkv", "mp4"}:
            if out["covers"]:
                text = f"kept {out['covers']} of the {src['covers']} cover pictures of `{{}}`"
        else:
            text += f": a .{target} file written here holds none; pick mp3, m4a or flac to keep it"
        lines.append(("covers", text))
    if src["alpha"] and not out["alpha"] and out["video"] and not audio_target:
        text = "left out the transparency of `{}`"
        if target not in {"webm", "mkv", "mov"}:
            text += f": a .{target} file written here holds none; pick webm, mov or mkv to keep it"
        lines.append(("alpha", text))
    if src["chapters"] > out["chapters"]:
        text = f"left out the {src['chapters']} chapters of `{{}}`" if out["chapters"] == 0 else \
            f"kept {out['chapters']} of the {src['chapters']} chapters of `{{}}`"
        if target not in {"mp4", "m4a", "m4b", "mkv", "mka", "mov", "webm", "mp3", "opus", "ogg", "flac"}:
            text += f": a .{target} file written here holds none; pick m4b, mp4 or mkv to keep them"
        lines.append(("chapters", text))
    if src["channels"] > out["channels"] > 0 and src["audio"] == out["audio"]:
        lines.append(("channels", f"mixed the {src['channels']} channels of `{{}}` down to {out['channels']}"))
    lost = sorted(src["tag_set"] - out["tag_set"])
    if lost:
        text = f"left out the tag{'s' if len(lost) > 1 else ''} {', '.join(lost)} of `{{}}`"
        if target in {"wav", "au", "ac3", "aac", "amr", "caf", "voc", "w64", "avi", "mpg", "ts", "flv"}:
            text += f": a .{target} file written here holds few; pick flac, mp3 or m4a to keep them"
        lines.append(("tags", text))
    # The marks of the tracks kept: a track left out takes its mark along, and says so above.
    if not audio_target and src["audio"] == out["audio"] and src["subtitles"] == out["subtitles"]:
        gone = sorted(src["language_set"] - out["language_set"])
        if gone:
            lines.append(("languages", f"left out the language marks ({', '.join(gone)}) of the tracks of `{{}}`"))


DOCUMENT_WORDS = {
    "pictures": "picture", "links": "link", "footnotes": "footnote", "tables": "table", "headings": "heading",
}


def compare_documents(src, target, out, lines):
    for kind, thing in DOCUMENT_WORDS.items():
        have, kept = src.get(kind), out.get(kind)
        if have is None or kept is None or kept >= have:
            continue
        if kind == "tables" and target == "rtf":
            continue
        if kind == "links" and "link_set" in src and "link_set" in out:
            gone = len(src["link_set"] - out["link_set"])
            if not gone:
                continue
            have, kept = len(src["link_set"]), len(src["link_set"]) - gone
        text = f"left out {plural(have - kept, thing)} of the {have} of `{{}}`" if kept else \
            f"left out the {plural(have, thing)[2:] if have == 1 else plural(have, thing)} of `{{}}`"
        if target == "txt":
            text += ": a .txt file holds text alone"
        lines.append((kind, text))
    if src.get("headers") and out.get("headers") == 0:
        text = "left out the page headers and footers of `{}`"
        if target in ("md", "html", "txt", "rst", "epub", "fb2"):
            text += f": a .{target} file has no pages; pick docx, odt or pdf to keep them"
        lines.append(("headers", text))
    have, kept = src.get("words"), out.get("words")
    if have and kept is not None and have >= 50 and kept < have * 0.8:
        lines.append(("words", f"kept about {kept} of the {have} words of `{{}}`"))
    have, kept = src.get("language"), out.get("language")
    if have and kept and have != kept:
        lines.append(("language", f"marked `{{}}` as written in \"{kept}\" where its source says \"{have}\""))
    have, kept = src.get("pages"), out.get("pages")
    if have and kept and kept < have and target == "pdf":
        lines.append(("pages", f"kept {kept} of the {have} pages of `{{}}`"))


def compare_sheets(src, target, out, lines):
    if not src or not out:
        return
    if out["sheets"] < src["sheets"]:
        text = f"kept the first of the {src['sheets']} sheets of `{{}}`" if out["sheets"] == 1 else \
            f"kept {out['sheets']} of the {src['sheets']} sheets of `{{}}`"
        if target == "csv":
            text += ": a .csv file holds one sheet; pick xlsx or ods for all"
        lines.append(("sheets", text))
    elif out["cells"] < src["cells"]:
        lines.append(("cells", f"left out {src['cells'] - out['cells']} of the {src['cells']} cells of `{{}}`"))
    if out["formulas"] < src["formulas"]:
        text = f"kept the values of the {plural(src['formulas'], 'formula')} of `{{}}`, not the formulas"
        if target == "csv":
            text += ": a .csv file holds values alone; pick xlsx or ods to keep them"
        lines.append(("formulas", text))
    if out["comments"] < src["comments"]:
        text = f"left out the {plural(src['comments'], 'comment')} of `{{}}`"
        if target == "csv":
            text += ": a .csv file holds none; pick xlsx or ods to keep them"
        lines.append(("comments", text))


def compare_slides(src, target, out, lines):
    have, kept = src.get("pages"), out.get("pages")
    if have and kept is not None and kept < have:
        hidden = src.get("hidden", 0)
        text = f"kept {kept} of the {have} slides of `{{}}`"
        if hidden and have - kept <= hidden:
            text += f": {plural(hidden, 'slide is', 'slides are')} hidden"
        lines.append(("pages", text))
    # A PDF holds the notes as notes pages, one a slide after the slides.
    if target == "pdf":
        kept_notes = bool(have) and kept is not None and kept >= 2 * have
    else:
        kept_notes = out.get("notes", 0) >= src.get("notes", 0)
    if src.get("notes") and not kept_notes:
        lines.append(("notes", f"left out the speaker notes of {plural(src['notes'], 'slide')} of `{{}}`"))
    if target != "pdf" and out.get("pictures", 0) < src.get("pictures", 0):
        lines.append(("pictures", f"left out {src['pictures'] - out['pictures']} of the {src['pictures']} pictures"
                                  f" of `{{}}`"))


def main(argv):
    if len(argv) != 5:
        print("usage: inventory.py SOURCE_FORMAT SOURCE TARGET_FORMAT OUTPUT", file=sys.stderr)
        return 2
    source, source_path, target, output_path = argv[1:]
    if not family(source) or not family(target):
        return 0
    src = inventory(source, source_path)
    if not src:
        return 0
    out = inventory(target, output_path)
    if not out:
        return 0
    for kind, text in compare(source, src, target, out)[:12]:
        print(f"{kind}\t{text}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
