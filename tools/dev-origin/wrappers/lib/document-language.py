#!/usr/bin/python3
# document-language.py FORMAT DOCUMENT FILE: writes to FILE the language that the document
# names for its text, where pandoc's reader of FORMAT leaves it out; no FILE when it names
# none. Run by pandoc-convert in the box, in the work folder; what it writes is data, read in
# the box by lib/document-language.lua, which takes only a language tag.
# - odt: meta.xml's dc:language, else the language of the default paragraph style (styles.xml);
# - docx: docProps/core.xml's dc:language, else the default language of the text
#   (styles.xml's w:docDefaults), else the theme's (settings.xml's w:themeFontLang);
# - fb2: the lang of title-info;
# - epub: the first dc:language of the package that META-INF/container.xml names (pandoc's
#   reader keeps it as the metadata `language`, which no writer takes for the text's).
import re
import sys
import zipfile

from zip_part import zip_part

# Bytes enough for the parts read here; a larger one is not read.
MAX_PART = 16 << 20


def part(container, name):
    return zip_part(container, name, MAX_PART)


def first(pattern, data):
    found = re.search(pattern, data, re.S)
    return found.group(1).decode("utf-8", "replace").strip() if found else ""


def odt(path):
    with zipfile.ZipFile(path) as container:
        tag = first(rb"<dc:language>([^<]*)</dc:language>", part(container, "meta.xml"))
        if tag:
            return tag
        styles = part(container, "styles.xml")
        default = first(rb'(<style:default-style\b[^>]*style:family="paragraph".*?</style:default-style>)', styles)
        language = first(rb'fo:language="([^"]*)"', default.encode())
        country = first(rb'fo:country="([^"]*)"', default.encode())
        if language and language != "none":
            return language + ("-" + country if country and country != "none" else "")
    return ""


def docx(path):
    with zipfile.ZipFile(path) as container:
        tag = first(rb"<dc:language>([^<]*)</dc:language>", part(container, "docProps/core.xml"))
        if tag:
            return tag
        defaults = first(rb"(<w:docDefaults\b.*?</w:docDefaults>)", part(container, "word/styles.xml"))
        tag = first(rb'<w:lang\b[^>]*\bw:val="([^"]*)"', defaults.encode())
        if tag:
            return tag
        return first(rb'<w:themeFontLang\b[^>]*\bw:val="([^"]*)"', part(container, "word/settings.xml"))


def fb2(path):
    with open(path, "rb") as f:
        data = f.read(MAX_PART)
    info = first(rb"(<(?:[\w.-]+:)?title-info\b.*?</(?:[\w.-]+:)?title-info\s*>)", data)
    return first(rb"<(?:[\w.-]+:)?lang\s*>([^<]*)<", info.encode())


def epub(path):
    with zipfile.ZipFile(path) as container:
        package = first(rb'<(?:[\w.-]+:)?rootfile\b[^>]*\bfull-path="([^"]*)"', part(container, "META-INF/container.xml"))
        if not package:
            return ""
        return first(rb"<dc:language\b[^>]*>([^<]*)</dc:language>", part(container, package))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: document-language.py FORMAT DOCUMENT FILE")
    reader = {"odt": odt, "docx": docx, "fb2": fb2, "epub": epub}.get(sys.argv[1])
    if reader is None:
        return
    try:
        tag = reader(sys.argv[2])
    except Exception:
        return  # the document's reader says what is wrong with it
    if tag:
        with open(sys.argv[3], "w", encoding="utf-8") as out:
            out.write(tag + "\n")


main()
