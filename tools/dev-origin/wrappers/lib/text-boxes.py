#!/usr/bin/python3
# text-boxes.py FORMAT DOCUMENT FILE: writes to FILE the number of text boxes in the docx or
# ODT DOCUMENT, whose text pandoc's readers leave out; no FILE when it has none. Run by
# pandoc-convert in the box; what it writes is data, which the wrapper reads as a number.
# - docx: the text boxes of word/document.xml (w:txbxContent), a box that a drawing and its
#   fallback picture both hold (mc:AlternateContent) counted once;
# - odt: the draw:text-box elements of content.xml and the drawn shapes that hold text.
import re
import sys
import zipfile

from zip_part import zip_part

# Bytes enough for the parts read here; a larger one is not read.
MAX_PART = 256 << 20


def part(container, name):
    return zip_part(container, name, MAX_PART)


def docx(path):
    with zipfile.ZipFile(path) as container:
        body = part(container, "word/document.xml")
    # A box inside mc:AlternateContent appears in its choice and again in its fallback.
    alternates = re.findall(rb"<mc:AlternateContent\b.*?</mc:AlternateContent>", body, re.S)
    counted = sum(1 for block in alternates if b"<w:txbxContent" in block)
    rest = re.sub(rb"<mc:AlternateContent\b.*?</mc:AlternateContent>", b"", body, flags=re.S)
    return counted + rest.count(b"<w:txbxContent")


SHAPE = re.compile(rb"<draw:(custom-shape|rect|ellipse|circle|polygon|polyline|path|caption)\b[^>]*>(.*?)</draw:\1>", re.S)


def odt(path):
    with zipfile.ZipFile(path) as container:
        content = part(container, "content.xml")
    # Text boxes, and drawn shapes that hold text (a docx's text box, as LibreOffice writes it).
    shapes = sum(1 for found in SHAPE.finditer(content) if b"<text:p" in found.group(2))
    return content.count(b"<draw:text-box") + shapes


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: text-boxes.py FORMAT DOCUMENT FILE")
    reader = {"odt": odt, "docx": docx}.get(sys.argv[1])
    if reader is None:
        return
    try:
        count = reader(sys.argv[2])
    except Exception:
        return  # the document's reader says what is wrong with it
    if count:
        with open(sys.argv[3], "w", encoding="utf-8") as out:
            out.write("%d\n" % count)


main()
