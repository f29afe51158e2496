# inventory.py SOURCE_FORMAT SOURCE TARGET_FORMAT OUTPUT: what a conversion's output holds less
# of than its source, one line a kind: "KIND<TAB>TEXT", TEXT being what to tell the user, with
# "{}" where the source's name goes (the wrapper puts it in: no name of the user's reaches
# the box). Run in the box (box_read bounds what it prints) by inventory_compare (common.sh).
#
# Each file gets an inventory of its family, from cheap reads alone: header fields, chunk
# and box lists, counts in the XML of a zip part within its bound (lib/zip_part.py), and
# ffprobe's or pdfinfo's bounded report. A kind that a reader cannot tell is left out of its
# inventory, and only kinds that both inventories hold are compared, so a reader's gap is
# never a note. Where the target cannot hold a kind, the text says so and what to pick.
# A picture's inventory is read on every picture's conversion: the modules of the other
# families (zip, JSON, processes) are imported by their readers alone.
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

PART_LIMIT = 16 << 20      # one zip part's XML
PARTS_LIMIT = 64 << 20     # all the parts of one container read together
RAW_LIMIT = 16 << 20       # a whole file read at once (GIF frames, Markdown, HTML)
REPORT_LIMIT = 8 << 20     # a tool's report
MAX_PAGES = 100000

PICTURES = {"png", "jpg", "gif", "webp", "tiff", "bmp", "ppm", "pgm", "pbm", "avif", "heic", "heif"}
MEDIA = {"mp4", "m4v", "mov", "mkv", "webm", "avi", "flv", "mpg", "ts", "m2ts", "mts", "vob", "3gp", "ogv",
         "wmv", "mxf", "nut", "mp3", "m4a", "m4b", "flac", "ogg", "opus", "wav", "aiff", "wma", "aac",
         "ac3", "caf", "au", "amr", "wv", "tta", "w64", "voc", "mka"}
OGG = {"ogg", "opus", "ogv"}
AUDIO_ONLY = {"mp3", "m4a", "m4b", "flac", "ogg", "opus", "wav", "aiff", "wma", "aac", "ac3", "caf", "au",
              "amr", "wv", "tta", "w64", "voc", "mka"}
DOCUMENTS = {"pdf", "docx", "odt", "epub", "html", "md", "fb2", "rtf", "txt"}
SHEETS = {"xlsx", "ods", "csv"}
SLIDES = {"pptx", "odp"}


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
        elif kind == b"acTL":
            data = f.read(8)
            if len(data) == 8:
                inv["pages"] = max(1, struct.unpack(">I", data[:4])[0])
            f.seek(size - 8 + 4, 1)
            continue
        elif kind in (b"tEXt", b"zTXt", b"iTXt"):
            keyword = f.read(min(size, 80)).split(b"\0", 1)[0]
            f.seek(size - min(size, 80) + 4, 1)
            if keyword == b"XML:com.adobe.xmp":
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
        head = f.read(min(size, 40))
        f.seek(size - len(head), 1)
        if marker == b"\xe1" and head.startswith(b"Exif\0"):
            inv["exif"] = 1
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
    inv = {"pages": 1, "exif": 0, "xmp": 0, "icc": 0, "text": 0, "alpha": 0, "depth": 8}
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
                    elif item_type == b"mime" and b"xmp" in data[es:ee]:
                        inv["xmp"] = 1
            elif inner == b"iprp":
                for prop, ps, pe in bmff_boxes(data, s, e):
                    if prop != b"ipco":
                        continue
                    for item, qs, qe in bmff_boxes(data, ps, pe):
                        if item == b"colr" and data[qs:qs + 4] in (b"prof", b"rICC"):
                            inv["icc"] = 1
                        elif item == b"auxC" and b"alpha" in data[qs:qe]:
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


PICTURE_READERS = {"png": png_inventory, "jpg": jpeg_inventory, "gif": gif_inventory, "webp": webp_inventory,
                   "tiff": tiff_inventory, "avif": heif_inventory, "heic": heif_inventory,
                   "heif": heif_inventory, "ppm": pnm_inventory, "pgm": pnm_inventory,
                   "pbm": pnm_inventory, "bmp": bmp_inventory}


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
    return finish_links(inv)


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
    inv = {"link_set": set()}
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
    inv = {"link_set": set()}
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
        "pictures": len(re.findall(rb"\{\\pict\b", data)),
        "link_set": links,
        "footnotes": len(re.findall(rb"\{\\footnote\b", data)),
        "tables": 1 if re.search(rb"\\trowd\b", data) else 0,
    })


def text_inventory(path):
    data = read_raw(path)
    return {"words": words_of(data)} if data is not None else {}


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


DOCUMENT_READERS = {"docx": docx_inventory, "odt": odt_inventory, "epub": epub_inventory, "html": html_inventory,
                    "md": markdown_inventory, "fb2": fb2_inventory, "rtf": rtf_inventory, "txt": text_inventory,
                    "pdf": pdf_inventory, "xlsx": xlsx_inventory, "ods": ods_inventory, "csv": csv_inventory,
                    "pptx": pptx_inventory, "odp": odp_inventory}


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
ONE_PICTURE = {"png", "jpg", "bmp", "ppm", "pgm", "pbm", "avif", "heic", "heif"}
MANY_PICTURES = "gif, webp or tiff"
PICTURE_HOLDS = {
    "png": {"exif", "xmp", "icc", "text", "alpha"}, "jpg": {"exif", "xmp", "icc", "text"},
    "webp": {"exif", "xmp", "icc", "text", "alpha"}, "tiff": {"exif", "xmp", "icc", "text", "alpha"},
    "avif": {"exif", "xmp", "icc", "text", "alpha"}, "heic": {"exif", "xmp", "icc", "text", "alpha"},
    "heif": {"exif", "xmp", "icc", "text", "alpha"}, "gif": {"alpha"},
}
DEPTH_HOLDS = {"png": 16, "tiff": 16, "ppm": 16, "pgm": 16, "avif": 12, "heic": 10, "heif": 10}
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


def compare(source, src, target, out):
    lines = []
    sf, tf = family(source), family(target)
    if sf == "pictures" and tf == "pictures":
        compare_pages(src, out, target, "pages" if source == "tiff" else "frames",
                      "tiff" if source == "tiff" else MANY_PICTURES, lines)
        holds = PICTURE_HOLDS.get(target, set())
        for kind, (what, pick) in PICTURE_WORDS.items():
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
    if src.get("notes") and (target == "pdf" or out.get("notes", 0) < src["notes"]):
        text = f"left out the speaker notes of {plural(src['notes'], 'slide')} of `{{}}`"
        if target == "pdf":
            text += ": a .pdf file written here holds none; pick pptx or odp to keep them"
        lines.append(("notes", text))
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
