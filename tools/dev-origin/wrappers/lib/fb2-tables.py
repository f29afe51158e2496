#!/usr/bin/python3
# fb2-tables.py FB2 FOLDER: pandoc-convert's step, in the box, before pandoc reads a
# FictionBook document, whose reader passes its tables over. Each table of FB2 is written to
# FOLDER as N.html, an HTML table of the same rows, cells, spans, alignment and inline markup,
# and stands in FOLDER/document.fb2 (the document's bytes otherwise as they were) as a
# paragraph that says "MARK-N", MARK being the random text in FOLDER/mark, which no document
# can know beforehand. lib/fb2-tables.lua puts each table back in the place of its paragraph.
# A document without tables, or whose tables cannot be told apart in its bytes (a table in a
# comment, tables within tables) or that does not parse, is left for pandoc as it is: FOLDER
# then holds no document.fb2.
import html
import os
import re
import secrets
import sys
import xml.etree.ElementTree as ET

FB2 = "{http://www.gribuser.ru/xml/fictionbook/2.0}"
XLINK = "{http://www.w3.org/1999/xlink}"
INLINE = {"strong": "strong", "emphasis": "em", "strikethrough": "del", "sub": "sub", "sup": "sup",
          "code": "code", "style": "span"}


def attribute(name, value):
    return ' %s="%s"' % (name, html.escape(value, quote=True)) if value else ""


def inline(element):
    """The HTML of an element's content: its text, and its children by their FB2 meaning."""
    out = html.escape(element.text or "", quote=False)
    for child in element:
        name = child.tag[len(FB2):] if child.tag.startswith(FB2) else ""
        if name in INLINE:
            out += "<%s>%s</%s>" % (INLINE[name], inline(child), INLINE[name])
        elif name == "a":
            out += "<a%s>%s</a>" % (attribute("href", child.get(XLINK + "href", "")), inline(child))
        elif name == "image":
            # The reader knows a packed picture by its id, the link without its "#".
            source = child.get(XLINK + "href", "")
            out += "<img%s%s>" % (attribute("src", source[1:] if source.startswith("#") else source),
                                  attribute("alt", child.get("alt", "")))
        else:
            out += inline(child)
        out += html.escape(child.tail or "", quote=False)
    return out


def table_html(table):
    rows = []
    for row in table:
        if row.tag != FB2 + "tr":
            continue
        cells = []
        for cell in row:
            name = cell.tag[len(FB2):] if cell.tag.startswith(FB2) else ""
            if name not in ("th", "td"):
                continue
            align = cell.get("align") or row.get("align") or ""
            cells.append("<%s%s%s%s>%s</%s>" % (
                name, attribute("colspan", cell.get("colspan", "")), attribute("rowspan", cell.get("rowspan", "")),
                attribute("align", align), inline(cell), name))
        rows.append("<tr>%s</tr>" % "".join(cells))
    return "<table>%s</table>" % "".join(rows)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: fb2-tables.py FB2 FOLDER")
    source, folder = sys.argv[1], sys.argv[2]
    with open(source, "rb") as f:
        data = f.read()
    # Each table's start tag, with the prefix its namespace has there ("" for most).
    starts = list(re.finditer(rb"<((?:[A-Za-z_][\w.-]*:)?)table(?=[\s/>])[^>]*>", data))
    if not starts:
        return
    try:
        root = ET.fromstring(data)
    except ET.ParseError:
        return
    tables = [element for element in root.iter() if element.tag == FB2 + "table"]
    if len(tables) != len(starts):
        return
    spans = []
    for start in starts:
        if start.group(0).endswith(b"/>"):
            end = start.end()
        else:
            close = re.compile(rb"</" + re.escape(start.group(1)) + rb"table\s*>").search(data, start.end())
            if not close:
                return
            end = close.end()
        if spans and start.start() < spans[-1][1]:
            return
        spans.append((start.start(), end, start.group(1)))
    mark = secrets.token_hex(16)
    os.makedirs(folder, exist_ok=True)
    out, at = [], 0
    for number, ((begin, end, prefix), table) in enumerate(zip(spans, tables), 1):
        out.append(data[at:begin])
        out.append(b"<%sp>%s-%d</%sp>" % (prefix, mark.encode(), number, prefix))
        at = end
        with open(os.path.join(folder, "%d.html" % number), "w", encoding="utf-8") as f:
            f.write(table_html(table))
    out.append(data[at:])
    with open(os.path.join(folder, "mark"), "w") as f:
        f.write(mark)
    with open(os.path.join(folder, "document.fb2"), "wb") as f:
        f.write(b"".join(out))


main()
