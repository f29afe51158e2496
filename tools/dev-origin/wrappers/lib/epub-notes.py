#!/usr/bin/python3
# epub-notes.py EPUB FOLDER: pandoc-convert's step, in the box, before pandoc reads an EPUB,
# whose reader loses its notes: the reference becomes nothing and the note a numbered item at
# the chapter's end that links back with "↩︎". In each XHTML part, a note reference (a link
# marked epub:type "noteref", role "doc-noteref" or class "footnote-ref") becomes a span of
# the class "note-MARK" whose data-note names the note as pandoc names it ("FILE#ID"), MARK
# being the random text in FOLDER/mark, which no book can know beforehand; a note kept in an
# <aside> becomes a <div>, which the reader keeps; the links back to a reference go, and so
# does the landmarks list. lib/epub-notes.lua makes each reference a note. The book, with
# those parts rewritten and the others as they were, is FOLDER/document.epub; a book without
# note references, or past the bounds, is left for pandoc as it is (no document.epub).
import os
import re
import secrets
import shutil
import sys
import zipfile

from zip_part import zip_part

MAX_PART = 16 << 20     # an XHTML part larger than this is read as it is
MAX_PARTS = 2000        # XHTML parts at most
MAX_TEXT = 256 << 20    # bytes of XHTML parts in all
MAX_COPY = 1 << 30      # bytes written in all

LINK = re.compile(r"<a\b([^>]*)>(.*?)</a\s*>", re.S)
NOTEREF = re.compile(r'''\b(?:epub:type=["'][^"']*\bnoteref\b|role=["']doc-noteref["']|class=["'][^"']*\bfootnote-ref\b)''')
BACKLINK = re.compile(r'''\b(?:epub:type=["'][^"']*\bbacklink\b|role=["']doc-backlink["']|class=["'][^"']*\bfootnote-back\b)''')
HREF = re.compile(r'''\bhref=["']([^"']*)["']''')
ID = re.compile(r'''\bid=["']([^"']*)["']''')
NOTE_ASIDE = re.compile(r'''<aside\b([^>]*\bepub:type=["'][^"']*\b(?:foot|end|rear)?notes?\b[^"']*["'][^>]*)>''')
EPUB_TYPE = re.compile(r'''\sepub:type=["'][^"']*["']''')
LANDMARKS = re.compile(r'''<nav\b[^>]*\bepub:type=["'][^"']*\blandmarks\b[^>]*>.*?</nav\s*>''', re.S)


def escape(text):
    return text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")


def reference_ids(text):
    """The identifiers of the note references of an XHTML TEXT."""
    found = set()
    for link in LINK.finditer(text):
        own = ID.search(link.group(1))
        if own and NOTEREF.search(link.group(1)):
            found.add(own.group(1))
    return found


def rewrite(name, text, mark, references):
    """The XHTML TEXT of the part NAME with its notes marked, REFERENCES being the identifiers
    of the book's note references; None when it holds none."""
    here = os.path.basename(name)

    def reference(link):
        attributes = link.group(1)
        href = HREF.search(attributes)
        if not NOTEREF.search(attributes) or not href or "#" not in href.group(1):
            return link.group(0)
        target, fragment = href.group(1).split("#", 1)
        target = os.path.basename(target) or here
        return '<span class="note-%s" data-note="%s">%s</span>' % (mark, escape(target + "#" + fragment), link.group(2))

    written = LINK.sub(reference, text)
    written = LANDMARKS.sub("", written)
    if written == text and not NOTE_ASIDE.search(text):
        return None

    def backlink(link):
        href = HREF.search(link.group(1))
        fragment = href.group(1).split("#", 1)[1] if href and "#" in href.group(1) else None
        if BACKLINK.search(link.group(1)) or (fragment is not None and fragment in references):
            return ""
        return link.group(0)

    written = LINK.sub(backlink, written)
    if NOTE_ASIDE.search(written):
        # pandoc's reader drops an element marked as a note: the div goes unmarked.
        written = re.sub(r"<aside\b([^>]*)>", lambda aside: "<div%s>" % EPUB_TYPE.sub("", aside.group(1)), written)
        written = re.sub(r"</aside\s*>", "</div>", written)
    return written


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: epub-notes.py EPUB FOLDER")
    folder = sys.argv[2]
    mark = secrets.token_hex(16)
    parts, any_reference = {}, False
    try:
        with zipfile.ZipFile(sys.argv[1]) as source:
            # The book's XHTML parts, read once; a link back may lie in another part than its
            # reference.
            texts, read = {}, 0
            for entry in source.infolist():
                if not entry.filename.lower().endswith((".xhtml", ".html", ".htm")):
                    continue
                if len(texts) >= MAX_PARTS:
                    return
                data = zip_part(source, entry.filename, MAX_PART)
                read += len(data)
                if read > MAX_TEXT:
                    return
                try:
                    texts[entry.filename] = data.decode("utf-8")
                except UnicodeDecodeError:
                    continue
            references = set()
            for text in texts.values():
                references |= reference_ids(text)
            for name, text in texts.items():
                written = rewrite(name, text, mark, references)
                if written is not None:
                    parts[name] = written.encode("utf-8")
                    any_reference = any_reference or ('class="note-%s"' % mark) in written
            if not any_reference:
                return
            os.makedirs(folder, exist_ok=True)
            out_path = os.path.join(folder, "document.epub")
            copied = 0
            with zipfile.ZipFile(out_path, "w") as out:
                for entry in source.infolist():
                    if entry.filename in parts:
                        out.writestr(entry.filename, parts[entry.filename], compress_type=zipfile.ZIP_DEFLATED)
                        copied += len(parts[entry.filename])
                        continue
                    # The mimetype entry stays first and stored, as the format asks.
                    part = zipfile.ZipInfo(entry.filename, entry.date_time)
                    part.compress_type = zipfile.ZIP_STORED if entry.filename == "mimetype" else zipfile.ZIP_DEFLATED
                    with source.open(entry) as data, out.open(part, "w") as copy:
                        while True:
                            chunk = data.read(1 << 20)
                            if not chunk:
                                break
                            copied += len(chunk)
                            if copied > MAX_COPY:
                                raise OverflowError()
                            copy.write(chunk)
            with open(os.path.join(folder, "mark"), "w") as f:
                f.write(mark)
    except (OSError, zipfile.BadZipFile, ValueError, EOFError, OverflowError, RuntimeError):
        shutil.rmtree(folder, ignore_errors=True)
        return  # the reader says what is wrong with the book


main()
