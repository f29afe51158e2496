#!/usr/bin/python3
# pdf-import.py [--pages] DOCUMENT OUTPUT: the ODT DOCUMENT that LibreOffice's PDF import made,
# written to OUTPUT with what the import leaves out. Run by pdf-reflow in the box, in the work
# folder.
# - The language of the PDF, which lib/document-language.py wrote to the file
#   "document-language", becomes the document's (its default paragraph style and meta.xml).
# - With --pages, each page's frames are anchored to a paragraph of their own on that page.
#   The import anchors every frame and shape to its page by number, which a docx cannot hold:
#   its writer puts them all in the first paragraph, every page's text stacked on page 1.
#   Here page N becomes an empty paragraph that starts a new page (page 1 the first), holding
#   page N's frames, still placed from the page's edges, so a docx keeps the pages as they were.
# Exit status 3: the document cannot be read, or its text is larger than MAX_CONTENT.
import re
import sys
import zipfile

from zip_part import write_replaced, zip_part

MAX_CONTENT = 256 << 20

PAGE_STYLE = "VantorixPdfPage"
FIRST_STYLE = "VantorixPdfFirstPage"

TAG = re.compile(rb"<(/?)([\w.:-]+)((?:[^>\"']|\"[^\"]*\"|'[^']*')*?)(/?)>")
ANCHOR = re.compile(rb'\stext:anchor-type="page"')
PAGE_NUMBER = re.compile(rb'\stext:anchor-page-number="([0-9]+)"')


def top_level(body):
    """The body's top-level elements as (start, end) spans, with the text between them kept
    by the caller; None when the tags do not nest."""
    spans, depth, start = [], 0, None
    for tag in TAG.finditer(body):
        closing, empty = tag.group(1), tag.group(4)
        if tag.group(2).startswith((b"?", b"!")):
            continue
        if closing:
            depth -= 1
            if depth < 0:
                return None
            if depth == 0:
                spans.append((start, tag.end()))
        elif empty:
            if depth == 0:
                spans.append((tag.start(), tag.end()))
        else:
            if depth == 0:
                start = tag.start()
            depth += 1
    return spans if depth == 0 else None


def rewrite(content):
    opening = re.search(rb"<office:text\b[^>]*>", content)
    closing = content.rfind(b"</office:text>")
    if not opening or closing < opening.end():
        return None
    body = content[opening.end():closing]
    spans = top_level(body)
    if spans is None:
        return None
    kept, pages = [], {}
    for start, end in spans:
        element = body[start:end]
        head = TAG.match(element)
        number = PAGE_NUMBER.search(head.group(0))
        if not ANCHOR.search(head.group(0)) or not number:
            kept.append(element)
            continue
        start_tag = PAGE_NUMBER.sub(b"", head.group(0), count=1)
        start_tag = ANCHOR.sub(b' text:anchor-type="paragraph"', start_tag, count=1)
        pages.setdefault(int(number.group(1)), []).append(start_tag + element[head.end():])
    if not pages:
        return None
    paragraphs = []
    for index, number in enumerate(range(1, max(pages) + 1)):
        style = FIRST_STYLE if index == 0 else PAGE_STYLE
        paragraphs.append(b'<text:p text:style-name="' + style.encode() + b'">' +
                          b"".join(pages.get(number, [])) + b"</text:p>")
    # Frames placed from the page's left edge, as they were on their page.
    head = re.sub(rb'style:horizontal-rel="[\w-]*"', b'style:horizontal-rel="page"', content[:opening.start()])
    head = re.sub(rb'style:vertical-rel="[\w-]*"', b'style:vertical-rel="page"', head)
    styles = (b'<style:style style:name="%s" style:family="paragraph"><style:paragraph-properties '
              b'fo:margin-top="0in" fo:margin-bottom="0in"/><style:text-properties fo:font-size="1pt"/>'
              b'</style:style><style:style style:name="%s" style:family="paragraph"><style:paragraph-properties '
              b'fo:break-before="page" fo:margin-top="0in" fo:margin-bottom="0in"/>'
              b'<style:text-properties fo:font-size="1pt"/></style:style>') % (FIRST_STYLE.encode(), PAGE_STYLE.encode())
    if b"</office:automatic-styles>" in head:
        head = head.replace(b"</office:automatic-styles>", styles + b"</office:automatic-styles>", 1)
    elif b"<office:automatic-styles/>" in head:
        head = head.replace(b"<office:automatic-styles/>", b"<office:automatic-styles>" + styles + b"</office:automatic-styles>", 1)
    else:
        return None
    return head + content[opening.start():opening.end()] + b"".join(kept) + b"".join(paragraphs) + content[closing:]


# A language tag of the shapes ODF's fo:language and fo:country take: "de", "de-DE", "pt-BR".
LANGUAGE = re.compile(r"^([A-Za-z]{2,3})(?:-[A-Za-z]{4})?(?:-([A-Za-z]{2}|[0-9]{3}))?(?:-[0-9A-Za-z]{1,8})*$")


def named_language():
    try:
        with open("document-language", encoding="utf-8") as f:
            tag = f.readline().strip()
    except OSError:
        return None
    return LANGUAGE.match(tag)


def with_language(styles, language):
    """STYLES (styles.xml) with the language of the default styles of paragraphs and of
    drawings (the text of shapes) set to LANGUAGE."""
    for family in (b"paragraph", b"graphic"):
        styles = with_default_language(styles, family, language)
    return styles


def with_default_language(styles, family, language):
    default = re.search(rb'<style:default-style\b[^>]*style:family="' + family + rb'".*?</style:default-style>', styles, re.S)
    if not default:
        return styles
    properties = re.search(rb"<style:text-properties\b[^>]*?(/?)>", default.group(0))
    if not properties:
        return styles
    tag = re.sub(rb'\s(?:fo:language|fo:country)="[^"]*"', b"", properties.group(0))
    named = b' fo:language="%s" fo:country="%s"' % (
        language.group(1).lower().encode(), (language.group(2) or "none").upper().encode())
    tag = re.sub(rb"^<style:text-properties", b"<style:text-properties" + named, tag)
    written = default.group(0)[:properties.start()] + tag + default.group(0)[properties.end():]
    return styles[:default.start()] + written + styles[default.end():]


def with_meta_language(meta, language):
    tag = language.group(0).encode()
    meta = re.sub(rb"<dc:language>[^<]*</dc:language>", b"", meta)
    if b'xmlns:dc="http://purl.org/dc/elements/1.1/"' not in meta:
        return meta
    return re.sub(rb"<office:meta>", b"<office:meta><dc:language>" + tag + b"</dc:language>", meta, count=1)


def main():
    arguments = sys.argv[1:]
    pages = arguments[:1] == ["--pages"]
    if pages:
        arguments = arguments[1:]
    if len(arguments) != 2:
        sys.exit("usage: pdf-import.py [--pages] DOCUMENT OUTPUT")
    language = named_language()
    try:
        with zipfile.ZipFile(arguments[0]) as source:
            parts = {}
            if pages:
                content = zip_part(source, "content.xml", MAX_CONTENT)
                parts["content.xml"] = rewrite(content) if content else None
            if language:
                parts["styles.xml"] = with_language(zip_part(source, "styles.xml", MAX_CONTENT), language)
                parts["meta.xml"] = with_meta_language(zip_part(source, "meta.xml", MAX_CONTENT), language)
            # A part that cannot be read is left as it is; the pages cannot be.
            parts = {name: data for name, data in parts.items() if data or name == "content.xml"}
            if not all(parts.values()):
                sys.exit(3)
            write_replaced(source, arguments[1], parts)
    except (OSError, zipfile.BadZipFile, ValueError, EOFError):
        sys.exit(3)


main()
