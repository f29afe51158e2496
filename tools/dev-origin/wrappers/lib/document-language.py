#!/usr/bin/python3
# document-language.py FORMAT DOCUMENT FILE: writes to FILE the language that the document
# names for its text, where pandoc's reader of FORMAT leaves it out; no FILE when it names
# none. Run by pandoc-convert in the box, in the work folder; what it writes is data, read in
# the box by lib/document-language.lua, which takes only a language tag.
# - odt: meta.xml's dc:language, else the language of the default paragraph style (styles.xml);
# - docx: docProps/core.xml's dc:language, else the default language of the text
#   (styles.xml's w:docDefaults), else the theme's (settings.xml's w:themeFontLang);
# - fb2: the lang of title-info;
# - epub: the first dc:language of the package that META-INF/container.xml names (pandoc's
#   reader keeps it as the metadata `language`, which no writer takes for the text's);
# - pdf: the /Lang of the document catalog (LibreOffice's PDF import leaves it out), found in
#   the file's last MAX_PART bytes or in its object streams there.
import re
import sys
import zipfile
import zlib

from zip_part import zip_part

# Bytes enough for the parts read here; a larger one is not read.
MAX_PART = 16 << 20


def part(container, name):
    return zip_part(container, name, MAX_PART)


def first(pattern, data):
    found = re.search(pattern, data, re.S)
    return found.group(1).decode("utf-8", "replace").strip() if found else ""


def odt(path):
    with zipfile.ZipFile(path) as container:
        tag = first(rb"<dc:language>([^<]*)</dc:language>", part(container, "meta.xml"))
        if tag:
            return tag
        styles = part(container, "styles.xml")
        default = first(rb'(<style:default-style\b[^>]*style:family="paragraph".*?</style:default-style>)', styles)
        language = first(rb'fo:language="([^"]*)"', default.encode())
        country = first(rb'fo:country="([^"]*)"', default.encode())
        if language and language != "none":
            return language + ("-" + country if country and country != "none" else "")
    return ""


def docx(path):
    with zipfile.ZipFile(path) as container:
        tag = first(rb"<dc:language>([^<]*)</dc:language>", part(container, "docProps/core.xml"))
        if tag:
            return tag
        defaults = first(rb"(<w:docDefaults\b.*?</w:docDefaults>)", part(container, "word/styles.xml"))
        tag = first(rb'<w:lang\b[^>]*\bw:val="([^"]*)"', defaults.encode())
        if tag:
            return tag
        return first(rb'<w:themeFontLang\b[^>]*\bw:val="([^"]*)"', part(container, "word/settings.xml"))


def fb2(path):
    with open(path, "rb") as f:
        data = f.read(MAX_PART)
    info = first(rb"(<(?:[\w.-]+:)?title-info\b.*?</(?:[\w.-]+:)?title-info\s*>)", data)
    return first(rb"<(?:[\w.-]+:)?lang\s*>([^<]*)<", info.encode())


def epub(path):
    with zipfile.ZipFile(path) as container:
        package = first(rb'<(?:[\w.-]+:)?rootfile\b[^>]*\bfull-path="([^"]*)"', part(container, "META-INF/container.xml"))
        if not package:
            return ""
        return first(rb"<dc:language\b[^>]*>([^<]*)</dc:language>", part(container, package))


def pdf_string(token):
    """The text of a PDF string token, literal "(...)" or hexadecimal "<...>"."""
    if token.startswith(b"<"):
        data = bytes.fromhex(re.sub(rb"[^0-9A-Fa-f]", b"", token[1:-1]).decode().ljust(2, "0"))
    else:
        data = re.sub(rb"\\([()\\])", rb"\1", token[1:-1])
    if data.startswith(b"\xfe\xff"):
        return data[2:].decode("utf-16-be", "replace").strip()
    return data.decode("latin-1").strip()


def enclosing_dictionary(body, at):
    """The dictionary "<< ... >>" of BODY that holds the byte AT, without the dictionaries
    nested in it; b"" when it does not close within 64 KiB."""
    start, depth = None, 0
    for mark in reversed(list(re.finditer(rb"<<|>>", body[max(0, at - 65536):at]))):
        depth += 1 if mark.group() == b">>" else -1
        if depth < 0:
            start = max(0, at - 65536) + mark.start()
            break
    if start is None:
        return b""
    depth, kept, last = 0, [], start
    for mark in re.finditer(rb"<<|>>", body[start:start + 65536]):
        if depth == 1 and mark.group() == b"<<":
            kept.append(body[last:start + mark.start()])
        depth += 1 if mark.group() == b"<<" else -1
        if depth == 1 and mark.group() == b">>":
            last = start + mark.end()
        if depth == 0:
            kept.append(body[last:start + mark.end()])
            return b" ".join(kept)
    return b""


def pdf(path):
    with open(path, "rb") as f:
        f.seek(0, 2)
        f.seek(max(0, f.tell() - MAX_PART))
        data = f.read(MAX_PART)
    # The catalog's body as written, then those of the object streams (inflated within the bound).
    bodies = [data]
    left = MAX_PART
    for stream in re.finditer(rb"/Type\s*/ObjStm\b.*?stream\r?\n", data, re.S):
        inflate = zlib.decompressobj()
        try:
            body = inflate.decompress(data[stream.end():stream.end() + left], left)
        except zlib.error:
            continue
        left -= len(body)
        bodies.append(body)
        if left <= 0:
            break
    language = ""
    for body in bodies:
        for catalog in re.finditer(rb"/Type\s*/Catalog\b", body):
            dictionary = enclosing_dictionary(body, catalog.start())
            found = re.search(rb"/Lang\s*(\((?:\\.|[^\\)])*\)|<[0-9A-Fa-f\s]*>)", dictionary)
            if found:
                language = pdf_string(found.group(1))  # the last catalog is the one in force
    return language


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: document-language.py FORMAT DOCUMENT FILE")
    reader = {"odt": odt, "docx": docx, "fb2": fb2, "epub": epub, "pdf": pdf}.get(sys.argv[1])
    if reader is None:
        return
    try:
        tag = reader(sys.argv[2])
    except Exception:
        return  # the document's reader says what is wrong with it
    if tag:
        with open(sys.argv[3], "w", encoding="utf-8") as out:
            out.write(tag + "\n")


main()
