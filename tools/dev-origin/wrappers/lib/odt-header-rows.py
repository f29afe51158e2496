#!/usr/bin/python3
# odt-header-rows.py ODT FOLDER: pandoc-convert's step, in the box, before pandoc reads an ODT
# document, whose reader leaves a table's header rows (table:table-header-rows) empty. The
# rows of each header are made ordinary first rows, the first cell of each beginning with a
# paragraph that says MARK, the random text in FOLDER/mark, which no document can know
# beforehand; the document so changed is FOLDER/document.odt, every other part as it was.
# lib/odt-header-rows.lua makes the marked rows the table's header again. A document without
# header rows, with a table inside one, past the bounds below or that cannot be read, is left
# for pandoc as it is: FOLDER then holds no document.odt.
import os
import re
import secrets
import shutil
import sys
import zipfile

# The content read and changed here; the bytes of all parts copied.
MAX_CONTENT = 256 << 20
MAX_COPIED = 1 << 30

HEADER = re.compile(rb"<table:table-header-rows>(.*?)</table:table-header-rows>", re.S)
FIRST_CELL = re.compile(rb"(<table:table-row\b[^>]*>\s*)<table:table-cell\b([^>]*?)(/?)>")


def marked(header, mark):
    rows = header.group(1)
    if b"<table:table " in rows or b"<table:table-header-rows" in rows:
        raise ValueError("a table inside a header")
    paragraph = b"<text:p>" + mark + b"</text:p>"

    def cell(found):
        start, attributes, empty = found.group(1), found.group(2), found.group(3)
        if empty:
            return start + b"<table:table-cell" + attributes + b">" + paragraph + b"</table:table-cell>"
        return start + b"<table:table-cell" + attributes + b">" + paragraph

    return FIRST_CELL.sub(cell, rows)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: odt-header-rows.py ODT FOLDER")
    source, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    mark = secrets.token_hex(16).encode()
    try:
        with zipfile.ZipFile(source) as document:
            info = document.getinfo("content.xml")
            if info.file_size > MAX_CONTENT:
                return
            with document.open(info) as part:
                content = part.read(MAX_CONTENT + 1)
            if len(content) > MAX_CONTENT or b"<table:table-header-rows>" not in content:
                return
            content = HEADER.sub(lambda header: marked(header, mark), content)
            copied = 0
            with zipfile.ZipFile(os.path.join(folder, "document.odt"), "w") as out:
                for entry in document.infolist():
                    if entry.filename == "content.xml":
                        out.writestr(entry, content, zipfile.ZIP_DEFLATED)
                        continue
                    copied += entry.file_size
                    if copied > MAX_COPIED:
                        raise ValueError("too large")
                    with document.open(entry) as part, out.open(entry, "w") as written:
                        # What the list of entries states may be false: never more than it says.
                        shutil.copyfileobj(part, written)
    except Exception:
        try:
            os.remove(os.path.join(folder, "document.odt"))
        except OSError:
            pass
        return  # pandoc reads the document as it is, and says what is wrong with it
    with open(os.path.join(folder, "mark"), "wb") as out:
        out.write(mark)


main()
