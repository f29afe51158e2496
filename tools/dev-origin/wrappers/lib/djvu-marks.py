# djvu-marks.py DJVU PAGES PDF OUT: PDF, the pages ddjvu drew of the DjVu document DJVU (of
# PAGES pages), written to OUT with the document's outline as the PDF's bookmarks and its
# pages' links (map areas that lead to an address or a page) as link annotations. Status 3,
# and no OUT, when the document has neither.
# djvu-marks.py DJVU PAGES: "outline N" and "links N", the bookmarks and links it holds.
#
# Run in the box with /usr/bin/python3 (pikepdf). djvused reads the document; what it prints
# is read within a bound, and at most MAX_MARKS bookmarks and links are kept.
import re
import subprocess
import sys

REPORT_LIMIT = 16 << 20
MAX_MARKS = 10000
TOKEN = re.compile(r'\s*(?:(\()|(\))|"((?:[^"\\]|\\.)*)"|([^\s()"]+))', re.S)


def djvused(path, script):
    with subprocess.Popen(["djvused", "-e", script, path], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL) as tool:
        out = tool.stdout.read(REPORT_LIMIT + 1)
        if len(out) > REPORT_LIMIT:
            tool.kill()
            sys.exit("djvused printed too much")
        tool.stdout.read()
        if tool.wait() != 0:
            sys.exit("djvused failed")
    return out.decode("utf-8", "replace")


def unquote(text):
    def escape(found):
        code = found.group(1)
        if code[0] in "01234567":
            return chr(int(code, 8))
        return {"n": "\n", "t": "\t", "r": "\r"}.get(code, code)
    return re.sub(r"\\([0-7]{1,3}|.)", escape, text, flags=re.S)


def expressions(text):
    """The S-expressions of TEXT, as nested lists of strings; a string keeps its quotes' mark
    as a tuple ("", text) so that it is told from a symbol."""
    stack, top, at = [], [], 0
    while at < len(text):
        found = TOKEN.match(text, at)
        if not found:
            break
        at = found.end()
        if found.group(1):
            if len(stack) > 64:
                break
            stack.append(top)
            top = []
        elif found.group(2):
            if not stack:
                continue
            done, top = top, stack.pop()
            top.append(done)
        elif found.group(3) is not None:
            top.append(("", unquote(found.group(3))))
        else:
            top.append(found.group(4))
    return top


def text_of(item):
    return item[1] if isinstance(item, tuple) else item if isinstance(item, str) else ""


def page_of(ref, names, pages):
    """The page (from 0) that an address "#N" or "#name" leads to, or None."""
    if not ref.startswith("#"):
        return None
    ref = ref[1:]
    page = int(ref) - 1 if ref.isdigit() else names.get(ref)
    return page if page is not None and 0 <= page < pages else None


def marks(path, pages):
    listing = djvused(path, "ls")
    names = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[0].isdigit() and fields[1] == "P":
            names[fields[3]] = int(fields[0]) - 1
            for extra in fields[4:]:
                if extra.startswith("T="):
                    names.setdefault(extra[2:], int(fields[0]) - 1)
    outline = []
    for expression in expressions(djvused(path, "print-outline")):
        if isinstance(expression, list) and expression[:1] == ["bookmarks"]:
            outline = expression[1:]
    script = "; ".join(f"select {n}; size; print-ant" for n in range(1, pages + 1))
    links, page, size = [], -1, {}
    for chunk in re.split(r"^(width=\d+ height=\d+)\s*$", djvused(path, script) if pages else "", flags=re.M)[1:]:
        sized = re.fullmatch(r"width=(\d+) height=(\d+)", chunk)
        if sized:
            page += 1
            size[page] = (int(sized.group(1)), int(sized.group(2)))
            continue
        for area in expressions(chunk):
            if not isinstance(area, list) or area[:1] != ["maparea"] or len(area) < 4 or len(links) >= MAX_MARKS:
                continue
            address = area[1][1] if isinstance(area[1], list) and len(area[1]) > 1 else area[1]
            address, shape = text_of(address), area[3]
            numbers = [int(n) for n in shape[1:] if isinstance(n, str) and re.fullmatch(r"-?\d+", n)] \
                if isinstance(shape, list) else []
            if not address or len(numbers) < 4:
                continue
            if shape[0] in ("rect", "oval", "text"):
                box = (numbers[0], numbers[1], numbers[0] + numbers[2], numbers[1] + numbers[3])
            else:
                xs, ys = numbers[0::2], numbers[1::2]
                box = (min(xs), min(ys), max(xs), max(ys))
            target = page_of(address, names, pages)
            if target is None and not re.match(r"(?i)(https?|mailto|ftp):", address):
                continue
            links.append((page, box, address if target is None else target))
    return outline, names, links, size


def add_outline(pdf, items, parent, names, pages, count):
    from pikepdf import OutlineItem
    for item in items:
        if not isinstance(item, list) or len(item) < 2 or count[0] >= MAX_MARKS:
            continue
        count[0] += 1
        target = page_of(text_of(item[1]), names, pages)
        entry = OutlineItem(text_of(item[0]) or "-", target if target is not None else 0)
        add_outline(pdf, item[2:], entry.children, names, pages, count)
        parent.append(entry)


def main(argv):
    if len(argv) not in (3, 5) or not argv[2].isdigit():
        print("usage: djvu-marks.py DJVU PAGES [PDF OUT]", file=sys.stderr)
        return 2
    pages = int(argv[2])
    outline, names, links, size = marks(argv[1], pages)
    if len(argv) == 3:
        print(f"outline {len(outline)}\nlinks {len(links)}")
        return 0
    if not outline and not links:
        return 3
    import pikepdf
    with pikepdf.open(argv[3]) as pdf:
        count = [0]
        with pdf.open_outline() as tree:
            add_outline(pdf, outline, tree.root, names, len(pdf.pages), count)
        for page, box, target in links:
            if page >= len(pdf.pages) or page not in size:
                continue
            sheet = pdf.pages[page]
            left, bottom, right, top = (float(v) for v in sheet.mediabox)
            sx, sy = (right - left) / max(size[page][0], 1), (top - bottom) / max(size[page][1], 1)
            link = pikepdf.Dictionary(Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Link, Border=[0, 0, 0],
                                      Rect=[left + box[0] * sx, bottom + box[1] * sy,
                                            left + box[2] * sx, bottom + box[3] * sy])
            if isinstance(target, int):
                if target >= len(pdf.pages):
                    continue
                link.Dest = [pdf.pages[target].obj, pikepdf.Name.Fit]
            else:
                link.A = pikepdf.Dictionary(S=pikepdf.Name.URI, URI=pikepdf.String(target))
            if "/Annots" not in sheet.obj:
                sheet.obj.Annots = pdf.make_indirect(pikepdf.Array())
            sheet.obj.Annots.append(pdf.make_indirect(link))
        pdf.save(argv[4])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
