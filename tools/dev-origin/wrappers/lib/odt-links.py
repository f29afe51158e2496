#!/usr/bin/python3
# odt-links.py DOCUMENT OUTPUT: the ODT DOCUMENT written to OUTPUT with every link that names a
# character style the document does not define ("Default_20_Style", as LibreOffice's RTF
# reader names a link's) left to the default link style. LibreOffice's PDF export writes no
# link of such a style: the PDF would show the text and lose where it leads. Run by
# soffice-convert in the box. Exit status 3: the document cannot be read, or its text is
# larger than MAX_CONTENT.
import re
import sys
import zipfile

from zip_part import write_replaced, zip_part

MAX_CONTENT = 256 << 20

LINK = re.compile(rb"<text:a\b[^>]*>")
STYLE = re.compile(rb'\s(text:(?:visited-)?style-name)="([^"]*)"')


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: odt-links.py DOCUMENT OUTPUT")
    try:
        with zipfile.ZipFile(sys.argv[1]) as source:
            content = zip_part(source, "content.xml", MAX_CONTENT)
            if not content:
                sys.exit(3)
            styles = zip_part(source, "styles.xml", MAX_CONTENT)
            defined = set(re.findall(rb'<style:style\b[^>]*\bstyle:name="([^"]*)"[^>]*\bstyle:family="text"', styles + content))
            defined |= set(re.findall(rb'<style:style\b[^>]*\bstyle:family="text"[^>]*\bstyle:name="([^"]*)"', styles + content))

            def keep_defined(link):
                return STYLE.sub(lambda style: style.group(0) if style.group(2) in defined else b"", link.group(0))

            written = LINK.sub(keep_defined, content)
            write_replaced(source, sys.argv[2], {"content.xml": written})
    except (OSError, zipfile.BadZipFile, ValueError, EOFError):
        sys.exit(3)


main()
