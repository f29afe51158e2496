# Plain text (a CSV, a subtitle) as the tools read it: UTF-8. Sourced after box.sh.
# It promises one rule for the encoding of every text a wrapper reads, run in the box on the
# file box_input opened, in bounded memory, writing at most a bound it is given:
# - a byte-order mark names the encoding: UTF-32 or UTF-16 in either byte order, or UTF-8
#   (the mark is no text: it is dropped);
# - else the text is UTF-8 when all of it is valid UTF-8 (it is then read as it is);
# - else it is Windows-1252, the legacy encoding of most such files, whose five unnamed
#   bytes are read as the Latin-1 characters of those numbers, so that every byte is a
#   character and nothing is lost. (A file after a UTF-8 mark that is not UTF-8 is read so
#   too, without the mark.)
# A text that its mark calls UTF-16 or UTF-32 and that is not fails ("is not valid UTF-16
# text"), and so does one whose UTF-8 is over the bound, whichever the encoding (a file read
# as it is included).

# The program of the rule, run in the box by text_utf8 with FILE BOUND: it reads FILE 64 KiB
# at a time and writes the text as UTF-8 on its standard output, at most BOUND bytes. Its
# status: 0 written, 2 FILE is UTF-8 without a mark (nothing written: it is read as it is),
# 3 over BOUND, 4 not the UTF-16 its mark names, 5 not the UTF-32.
TEXT_RULE='
import codecs, sys
path, bound = sys.argv[1], int(sys.argv[2])
marks = ((b"\xff\xfe\x00\x00", "utf-32-le"), (b"\x00\x00\xfe\xff", "utf-32-be"),
         (b"\xef\xbb\xbf", "utf-8"), (b"\xff\xfe", "utf-16-le"), (b"\xfe\xff", "utf-16-be"))
codecs.register_error("byte", lambda e: ("".join(map(chr, e.object[e.start:e.end])), e.end))
with open(path, "rb") as text:
    encoding, skip = None, 0
    head = text.read(4)
    for mark, named in marks:
        if head.startswith(mark):
            encoding, skip = named, len(mark)
            break
    if encoding in (None, "utf-8"):
        text.seek(skip)
        check = codecs.getincrementaldecoder("utf-8")()
        checked = 0
        try:
            while chunk := text.read(65536):
                # Read as it is or as Windows-1252, the text is at least as large as UTF-8.
                checked += len(chunk)
                if checked > bound:
                    sys.exit(3)
                check.decode(chunk)
            check.decode(b"", True)
        except UnicodeDecodeError:
            encoding = "cp1252"
        else:
            if skip == 0:
                sys.exit(2)
            encoding = "utf-8"
    text.seek(skip)
    decoder = codecs.getincrementaldecoder(encoding)("byte" if encoding == "cp1252" else "strict")
    out, written = sys.stdout.buffer, 0
    try:
        while True:
            chunk = text.read(65536)
            piece = decoder.decode(chunk, not chunk).encode("utf-8")
            written += len(piece)
            if written > bound:
                sys.exit(3)
            out.write(piece)
            if not chunk:
                break
        out.flush()
    except UnicodeError:
        sys.exit(5 if encoding.startswith("utf-32") else 4)
    except OSError:
        sys.exit(3)
'

# text_utf8 NAME BOUND: box_input's file as UTF-8 text by the rule above, for a tool in the
# box to read at TEXT ($CTL/in/NAME, NAME a plain name) and for the wrapper at TEXT_FILE:
# box_input's own file when it is UTF-8 without a mark, else a copy in the control folder,
# which the box holds read-only. BOUND (bytes, a multiple of 512) bounds the copy: the box
# writes it with its file size bounded to BOUND by the kernel (RLIMIT_FSIZE, which no process
# in the box can raise), and the rule stops first with a clear failure.
text_utf8() {
  text_status=0
  (
    ulimit -f $(($2 / 512)) || exit 1
    boxed python3 -I -S -c "$TEXT_RULE" "$INPUT" "$2" </dev/null
  ) >"$CTL/text.$1" || text_status=$?
  case $text_status in
  0)
    box_bind "$CTL/text.$1" "$CTL/in/$1"
    TEXT=$CTL/in/$1 TEXT_FILE=$CTL/text.$1 ;;
  2)
    rm -f -- "$CTL/text.$1"
    TEXT=$INPUT TEXT_FILE=$INPUT_FILE ;;
  3) die "\`$BOX_SUBJECT\` is too large: over $(($2 >> 20)) MiB as UTF-8 text" ;;
  4) die "\`$BOX_SUBJECT\` is not valid UTF-16 text, which its byte-order mark names" ;;
  5) die "\`$BOX_SUBJECT\` is not valid UTF-32 text, which its byte-order mark names" ;;
  *) die "cannot read \`$BOX_SUBJECT\` as text" ;;
  esac
}
