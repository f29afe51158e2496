#!/usr/bin/python3
# text-boxes.py FORMAT DOCUMENT FILE: writes to FILE the number of text boxes in the docx or
# ODT DOCUMENT, whose text pandoc's readers leave out; no FILE when it has none. Run by
# pandoc-convert in the box; what it writes is data, which the wrapper reads as a number.
# - docx: the text boxes of word/document.xml (w:txbxContent), a box that a drawing and its
#   fallback picture both hold (mc:AlternateContent) counted once;
# - odt: the draw:text-box elements of content.xml and the drawn shapes that hold text.
# The part is read within MAX_PART and walked once, tag by tag, so that its time grows with
# its size alone (an element opened a thousand times and never closed costs no more than its
# bytes). Exit status: 0 counted; 3 the part is over MAX_PART; 4 the document cannot be read.
import re
import sys
import zipfile

from zip_part import PartTooLarge, zip_part

# As much text as pandoc-convert lets its readers hold in all.
MAX_PART = 64 << 20


def part(container, name):
    return zip_part(container, name, MAX_PART, strict=True)


DOCX_TAGS = re.compile(rb"<mc:AlternateContent\b|</mc:AlternateContent>|<w:txbxContent\b")


def docx(path):
    with zipfile.ZipFile(path) as container:
        body = part(container, "word/document.xml")
    # A box inside mc:AlternateContent appears in its choice and again in its fallback: the
    # outermost alternate counts once when it holds any. A box in an alternate that is never
    # closed counts on its own.
    count = depth = pending = 0
    for tag in DOCX_TAGS.finditer(body):
        text = tag.group()
        if text.startswith(b"<mc:"):
            depth += 1
        elif text.startswith(b"</"):
            if depth:
                depth -= 1
                if depth == 0:
                    count += pending > 0
                    pending = 0
        elif depth:
            pending += 1
        else:
            count += 1
    return count + pending


SHAPES = (b"custom-shape", b"rect", b"ellipse", b"circle", b"polygon", b"polyline", b"path", b"caption")
SHAPE_NAMES = {name: name for name in SHAPES}
ODT_TAGS = re.compile(rb"<(/?)draw:(" + b"|".join(SHAPES) + rb")\b|<text:p\b")


def odt(path):
    with zipfile.ZipFile(path) as container:
        content = part(container, "content.xml")
    # Text boxes, and drawn shapes that hold text (a docx's text box, as LibreOffice writes it).
    count = content.count(b"<draw:text-box")
    names, texts = [], []  # each shape open, the innermost last: its name, whether it holds text
    opened = dict.fromkeys(SHAPE_NAMES, 0)  # name -> how many of names bear it
    end = -2  # the first ">" past the last opening tag; -1 when there is none, -2 not looked for
    for tag in ODT_TAGS.finditer(content):
        name = tag.group(2)
        if name is None:  # a paragraph
            if texts:
                texts[-1] = True
            continue
        name = SHAPE_NAMES[name]  # one object for each name, however many shapes bear it
        if tag.group(1):
            # Closes the innermost shape of its name, and the ones opened inside it (what the
            # search passes over goes, so no shape is passed over twice).
            if opened[name]:
                while True:
                    shape = names.pop()
                    opened[shape] -= 1
                    count += texts.pop()
                    if shape is name:
                        break
            continue
        # An opening tag: where it ends, the first ">" past it. The one found for an earlier
        # tag serves while it lies ahead (no ">" lies between), and none found then means
        # none past this one either: the walk reads each byte once.
        if end == -2 or end != -1 and end < tag.end():
            end = content.find(b">", tag.end())
        if end != -1 and content[end - 1:end] != b"/":
            names.append(name)
            texts.append(False)
            opened[name] += 1
    return count


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: text-boxes.py FORMAT DOCUMENT FILE")
    reader = {"odt": odt, "docx": docx}.get(sys.argv[1])
    if reader is None:
        return
    try:
        count = reader(sys.argv[2])
    except PartTooLarge:
        sys.exit(3)
    except Exception:
        sys.exit(4)
    if count:
        with open(sys.argv[3], "w", encoding="utf-8") as out:
            out.write("%d\n" % count)


main()
