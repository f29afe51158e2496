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

from zip_part import zip_part

# The content read and changed here (as much text as pandoc-convert lets its readers hold);
# the bytes of all parts copied.
MAX_CONTENT = 64 << 20
MAX_COPIED = 1 << 30

HEADER_OPEN, HEADER_CLOSE = b"<table:table-header-rows>", b"</table:table-header-rows>"
ROW = re.compile(rb"<table:table-row\b")
CELL = re.compile(rb"\s*<table:table-cell\b")


def marked(rows, mark):
    """The header ROWS, each row's first cell beginning with a paragraph that says MARK. Each
    search starts where the last one ended, so the time grows with the size of ROWS alone."""
    if b"<table:table " in rows or b"<table:table-header-rows" in rows:
        raise ValueError("a table inside a header")
    paragraph = b"<text:p>" + mark + b"</text:p>"
    out, at = [], 0
    while found := ROW.search(rows, at):
        row_end = rows.find(b">", found.end())
        if row_end == -1:
            break
        cell = CELL.match(rows, row_end + 1)
        if not cell:
            out.append(rows[at:row_end + 1])
            at = row_end + 1
            continue
        cell_end = rows.find(b">", cell.end())
        if cell_end == -1:
            break
        empty = rows[cell_end - 1:cell_end] == b"/"
        out.append(rows[at:cell_end - 1 if empty else cell_end])
        out.append(b">" + paragraph + (b"</table:table-cell>" if empty else b""))
        at = cell_end + 1
    out.append(rows[at:])
    return b"".join(out)


def with_marked_headers(content, mark):
    """CONTENT with each header made its rows, marked: one walk, from header to header."""
    out, at = [], 0
    while (start := content.find(HEADER_OPEN, at)) != -1:
        end = content.find(HEADER_CLOSE, start + len(HEADER_OPEN))
        if end == -1:
            break  # no header closes past here
        out.append(content[at:start])
        out.append(marked(content[start + len(HEADER_OPEN):end], mark))
        at = end + len(HEADER_CLOSE)
    out.append(content[at:])
    return b"".join(out)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: odt-header-rows.py ODT FOLDER")
    source, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    mark = secrets.token_hex(16).encode()
    try:
        with zipfile.ZipFile(source) as document:
            content = zip_part(document, "content.xml", MAX_CONTENT)
            if HEADER_OPEN not in content:
                return
            content = with_marked_headers(content, mark)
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
