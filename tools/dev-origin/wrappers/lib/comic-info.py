# comic-info.py PDF: what a PDF says of itself that a comic archive holds too, as the
# ComicInfo.xml of the comic made of its pages, on standard output: its title, author and
# subject (pdfinfo) and its bookmarks, each on the page it leads to (pdftohtml's outline).
# Prints nothing when the PDF says none of these. It runs in the box; each tool's output is
# read up to 1 MiB, and the tool stopped there; a field is cut to 200 characters, and 2,000
# bookmarks are kept at most (a comic's pages), so what it prints stays under 1 MiB.
import html
import re
import subprocess
import sys
from xml.sax.saxutils import escape, quoteattr

LIMIT = 1 << 20
# What XML 1.0 cannot hold, and the controls that no title means.
UNFIT = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\x7f\ufffe\uffff]")


def output_of(args):
    with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL) as tool:
        data = tool.stdout.read(LIMIT)
        tool.kill()
    return data.decode("utf-8", "replace")


def text(value):
    return UNFIT.sub("", value).strip()[:200]


def main(pdf):
    fields = {}
    for line in output_of(["pdfinfo", "-enc", "UTF-8", pdf]).splitlines():
        key, colon, value = line.partition(":")
        if colon and key in ("Title", "Author", "Subject") and key not in fields and text(value):
            fields[key] = text(value)
    # The outline is written whatever pages are asked for: only the first page's text is made.
    outline = output_of(["pdftohtml", "-xml", "-i", "-q", "-stdout", "-f", "1", "-l", "1", pdf])
    marks = {}
    start = outline.find("<outline")
    for page, title in re.findall(r'<item page="(\d+)">(.*?)</item>', outline[start:] if start >= 0 else "", re.S):
        title = text(html.unescape(re.sub(r"<[^>]*>", "", title)))
        # As many as a comic has pages at most.
        if title and 1 <= int(page) <= 1000000 and sum(map(len, marks.values())) < 2000:
            marks.setdefault(int(page), []).append(title)
    if not fields and not marks:
        return
    lines = ['<?xml version="1.0" encoding="utf-8"?>',
             '<ComicInfo xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
             'xmlns:xsd="http://www.w3.org/2001/XMLSchema">']
    for key, element in (("Title", "Title"), ("Subject", "Summary"), ("Author", "Writer")):
        if key in fields:
            lines.append("  <%s>%s</%s>" % (element, escape(fields[key]), element))
    if marks:
        lines.append("  <Pages>")
        for page in sorted(marks):
            # A page's pictures are numbered from 0, in the archive's order.
            lines.append('    <Page Image="%d" Bookmark=%s />' % (page - 1, quoteattr("; ".join(marks[page]))))
        lines.append("  </Pages>")
    lines.append("</ComicInfo>")
    sys.stdout.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
