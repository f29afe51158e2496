#!/usr/bin/python3
# mp4-subtitles-off.py FILE N...: clears the "enabled" flag of the subtitle tracks N (counted
# from 0 among the file's subtitle tracks) of FILE, an MP4 or QuickTime file, in place. The
# writer marks the first subtitle track enabled (which players read as shown by default)
# when no track is; a track the source did not mark stays unmarked. Run by ffmpeg-convert in
# the box, on the file that ffmpeg wrote there: only box headers are read, a few at a time.
import struct
import sys

SUBTITLE_HANDLERS = {b"sbtl", b"text", b"subt", b"clcp"}


def boxes(f, start, end):
    """(type, offset of the box's content, end of the box) of each box between start and end."""
    at = start
    while at + 8 <= end:
        f.seek(at)
        size, kind = struct.unpack(">I4s", f.read(8))
        content = at + 8
        if size == 1:
            size = struct.unpack(">Q", f.read(8))[0]
            content = at + 16
        elif size == 0:
            size = end - at
        if size < content - at or at + size > end:
            return
        yield kind, content, at + size
        at += size


def child(f, start, end, kind):
    for k, content, stop in boxes(f, start, end):
        if k == kind:
            return content, stop
    return None


def main():
    path, wanted = sys.argv[1], {int(n) for n in sys.argv[2:]}
    with open(path, "r+b") as f:
        f.seek(0, 2)
        moov = child(f, 0, f.tell(), b"moov")
        if moov is None:
            return
        n = 0
        for kind, content, stop in boxes(f, *moov):
            if kind != b"trak":
                continue
            mdia = child(f, content, stop, b"mdia")
            hdlr = mdia and child(f, *mdia, b"hdlr")
            if not hdlr:
                continue
            f.seek(hdlr[0] + 8)  # version, flags, pre-defined
            if f.read(4) not in SUBTITLE_HANDLERS:
                continue
            tkhd = child(f, content, stop, b"tkhd")
            if tkhd and n in wanted:
                f.seek(tkhd[0] + 3)  # the last byte of the flags
                flags = f.read(1)[0]
                f.seek(tkhd[0] + 3)
                f.write(bytes([flags & ~1]))
            n += 1


main()
