#!/usr/bin/python3
# speaker-notes.py FORMAT DOCUMENT: exit status 0 when the presentation DOCUMENT (pptx, odp or
# ppt) has a slide whose speaker notes hold text, else 1: text in the notes' placeholder or in a
# frame of their own on the notes page, which the notes page shows alike (lib/inventory.py
# counts the same notes, and reads a ppt). Run by soffice-convert in the box, so that
# a PDF of a presentation with notes gets its notes pages after the slides. Each part is read
# within a bound; a part past it counts as no notes.
import re
import struct
import sys
import zipfile

from zip_part import zip_part

MAX_PART = 16 << 20
MAX_SLIDES = 10000


def has_text(xml):
    return re.search(rb">[^<]*[^\s<][^<]*<", xml) is not None


def pptx(container):
    names = [n for n in container.namelist() if re.match(r"ppt/notesSlides/notesSlide[0-9]+\.xml$", n)]
    for name in names[:MAX_SLIDES]:
        for shape in re.finditer(rb"<p:sp\b.*?</p:sp>", zip_part(container, name, MAX_PART), re.S):
            placeholder = re.search(rb'<p:ph\b[^>]*\btype="(\w+)"', shape.group(0))
            if not placeholder or placeholder.group(1) == b"body":
                body = re.search(rb"<p:txBody\b.*?</p:txBody>", shape.group(0), re.S)
                if body and any(t.strip() for t in re.findall(rb"<a:t>([^<]*)</a:t>", body.group(0))):
                    return True
    return False


def odp(container):
    content = zip_part(container, "content.xml", MAX_PART)
    for notes in re.finditer(rb"<presentation:notes\b.*?</presentation:notes>", content, re.S):
        for frame in re.finditer(rb'<draw:frame\b(?![^>]*presentation:class="(?!notes")).*?</draw:frame>', notes.group(0), re.S):
            if has_text(re.sub(rb"<text:(?:page-number|slide-number)\b.*?(?:/>|</text:(?:page|slide)-number>)", b"", frame.group(0))):
                return True
    return False


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "ppt":
        from inventory import ppt_inventory
        try:
            sys.exit(0 if ppt_inventory(sys.argv[2]).get("notes") else 1)
        except (OSError, ValueError, struct.error):
            sys.exit(1)
    reader = {"pptx": pptx, "odp": odp}.get(sys.argv[1] if len(sys.argv) == 3 else "")
    if reader is None:
        sys.exit(1)
    try:
        with zipfile.ZipFile(sys.argv[2]) as container:
            sys.exit(0 if reader(container) else 1)
    except (OSError, zipfile.BadZipFile, ValueError, EOFError):
        sys.exit(1)


main()
