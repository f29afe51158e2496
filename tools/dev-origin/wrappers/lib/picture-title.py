# picture-title.py svg DRAWING PNG OUT: PNG, the drawing's rendering, written to OUT with the
# title and description of the SVG drawing (its root's first <title> and <desc>) as the text
# fields "Title" and "Description" (iTXt, UTF-8) after its header chunk; status 3, and no
# OUT, when the drawing has neither.
# picture-title.py png PNG: the fields "Title", "Author" and "Description" of a PNG, one line
# each, "title<TAB>TEXT", "author<TAB>TEXT", "subject<TAB>TEXT": what a PDF made of the
# picture carries in its information.
#
# Run in the box. Reads are bounded (the drawing's head, the chunks before the pixels, a
# compressed field's text), a text is one line of at most TEXT_LIMIT characters with no
# control characters, and a field that cannot be read is left out.
import re
import shutil
import struct
import sys
import zlib

HEAD_LIMIT = 4 << 20     # what is read of a drawing to find its title
TEXT_LIMIT = 2000        # characters of a field
CHUNK_LIMIT = 1 << 20    # a text chunk's bytes
MAX_CHUNKS = 10000       # chunks walked before the pixels

ENTITIES = {"amp": "&", "lt": "<", "gt": ">", "quot": '"', "apos": "'"}


def one_line(text):
    text = re.sub(r"[\x00-\x1f\x7f-\x9f\u2028\u2029]+", " ", text)
    return " ".join(text.split())[:TEXT_LIMIT]


def unescape(text):
    def entity(found):
        name = found.group(1)
        try:
            if name.startswith("#x"):
                return chr(int(name[2:], 16))
            if name.startswith("#"):
                return chr(int(name[1:]))
        except (ValueError, OverflowError):
            return ""
        return ENTITIES.get(name, "")
    return re.sub(r"&(#x[0-9a-fA-F]{1,6}|#[0-9]{1,7}|[a-zA-Z]+);", entity, text)


MARKUP = (("<!--", "-->"), ("<![CDATA[", "]]>"), ("<?", "?>"), ("<!", ">"))
TAG = re.compile(r"<(/?)([A-Za-z_][\w.:-]*)[^<>]*?(/?)>")


def drawing_fields(path):
    """The root's first title and description, as {"Title": ..., "Description": ...}: a walk
    of the tags, each markup piece found once (linear in what it reads)."""
    with open(path, "rb") as f:
        data = f.read(HEAD_LIMIT).decode("utf-8", "replace")
    fields, depth, inside, text, at = {}, 0, None, [], 0
    while len(fields) < 2:
        start = data.find("<", at)
        if start < 0:
            break
        if inside:
            text.append(unescape(data[at:start]))
        for opening, closing in MARKUP if data[start + 1:start + 2] in ("!", "?") else ():
            if data.startswith(opening, start):
                end = data.find(closing, start + len(opening))
                if end < 0:
                    return fields
                if inside and opening == "<![CDATA[":
                    text.append(data[start + 9:end])
                at = end + len(closing)
                break
        else:
            tag = TAG.match(data, start)
            if not tag:
                at = start + 1
                continue
            at = tag.end()
            local = tag.group(2).rsplit(":", 1)[-1]
            if tag.group(1):
                depth -= 1
                if inside and depth == 1:
                    value = one_line("".join(text))
                    if value:
                        fields.setdefault("Title" if inside == "title" else "Description", value)
                    inside, text = None, []
                if depth <= 0:
                    break
            elif not tag.group(3):
                depth += 1
                if depth == 2 and not inside and local in ("title", "desc"):
                    inside, text = local, []
    return fields


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def write_fields(png_path, fields, out_path):
    with open(png_path, "rb") as f, open(out_path, "wb") as out:
        head = f.read(33)
        if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR" or head[8:12] != b"\0\0\0\x0d":
            sys.exit("not a PNG")
        out.write(head)
        for key, value in fields.items():
            out.write(chunk(b"iTXt", key.encode("latin-1") + b"\0\0\0\0\0" + value.encode("utf-8")))
        shutil.copyfileobj(f, out, 1 << 20)


def png_fields(path):
    """The PNG's Title, Author and Description fields, from the chunks before its pixels."""
    fields = {}
    with open(path, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            return fields
        for _ in range(MAX_CHUNKS):
            head = f.read(8)
            if len(head) < 8:
                break
            size, kind = struct.unpack(">I4s", head)
            if kind in (b"IDAT", b"IEND"):
                break
            if kind not in (b"tEXt", b"zTXt", b"iTXt") or size > CHUNK_LIMIT:
                f.seek(size + 4, 1)
                continue
            body = f.read(size)
            f.seek(4, 1)
            key, _, rest = body.partition(b"\0")
            key = key.decode("latin-1")
            if key not in ("Title", "Author", "Description") or key in fields:
                continue
            try:
                if kind == b"tEXt":
                    value = rest.decode("latin-1")
                elif kind == b"zTXt":
                    value = bounded_inflate(rest[1:]).decode("latin-1")
                else:
                    compressed, rest = rest[0], rest[2:]
                    rest = rest.split(b"\0", 2)[-1]   # past the language and the translated key
                    value = (bounded_inflate(rest) if compressed else rest).decode("utf-8", "replace")
            except (zlib.error, IndexError):
                continue
            value = one_line(value)
            if value:
                fields[key] = value
    return fields


def bounded_inflate(data):
    inflater = zlib.decompressobj()
    return inflater.decompress(data, CHUNK_LIMIT)


def main(argv):
    if len(argv) == 5 and argv[1] == "svg":
        fields = drawing_fields(argv[2])
        if not fields:
            return 3
        write_fields(argv[3], fields, argv[4])
        return 0
    if len(argv) == 3 and argv[1] == "png":
        names = {"Title": "title", "Author": "author", "Description": "subject"}
        for key, value in png_fields(argv[2]).items():
            print(f"{names[key]}\t{value}")
        return 0
    print("usage: picture-title.py svg DRAWING PNG OUT | png PNG", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
