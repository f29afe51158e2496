# zip-comments.py: what of a zip archive its entries do not carry (the archive's comment, the
# entries' comments, how they are encrypted), read from one zip and written into another, for
# archive-create when it repacks an archive. It runs in the box.
#
#   zip-comments.py read SOURCE LIST: walks SOURCE's central directory, writes its comments to
#     LIST (records of a 4-byte name length, the name, a 2-byte comment length and the
#     comment; the archive's own comment has the name length 0xFFFFFFFF) and prints
#     "format zip", "encryption METHOD" (none, zipcrypto, aes128, aes192 or aes256: that of
#     its first encrypted entry) and "comments N" (how many comments it holds). A SOURCE that
#     is no zip prints "format other", "encryption none" and "comments 0".
#   zip-comments.py write LIST ARCHIVE: gives the entries of ARCHIVE, a zip without comments,
#     the comments LIST holds for their names, and ARCHIVE the archive's comment: its central
#     directory is written anew in place, every other byte of it kept.
#
# Each walk reads the central directory record by record, never more than it states, and
# stops at the first record that is not one: its time and memory follow the directory's size.
import struct
import sys

CENTRAL = b"PK\x01\x02"
END = b"PK\x05\x06"
END64 = b"PK\x06\x06"
LOCATOR64 = b"PK\x06\x07"
ARCHIVE_COMMENT = 0xFFFFFFFF
AES_STRENGTH = {1: "aes128", 2: "aes192", 3: "aes256"}


class NotAZip(ValueError):
    pass


def directory(f):
    """(offset, size, count, end_at, end) of the central directory of the open file F: its
    offset, size and number of records, where its end record starts, and that record (22 bytes
    and the archive comment)."""
    f.seek(0, 2)
    size = f.tell()
    tail_at = max(0, size - 22 - 0xFFFF)
    f.seek(tail_at)
    tail = f.read()
    at = tail.rfind(END)
    while at >= 0 and (len(tail) - at < 22 or at + 22 + struct.unpack_from("<H", tail, at + 20)[0] != len(tail)):
        at = tail.rfind(END, 0, at)
    if at < 0:
        raise NotAZip()
    end = tail[at:]
    _, _, _, _, count, cd_size, cd_offset, _ = struct.unpack_from("<4sHHHHIIH", end)
    end_at = tail_at + at
    if 0xFFFF in (count,) or 0xFFFFFFFF in (cd_size, cd_offset):
        f.seek(max(0, end_at - 20))
        locator = f.read(20)
        if len(locator) != 20 or locator[:4] != LOCATOR64:
            raise NotAZip()
        f.seek(struct.unpack_from("<Q", locator, 8)[0])
        record = f.read(56)
        if len(record) != 56 or record[:4] != END64:
            raise NotAZip()
        count, cd_size, cd_offset = struct.unpack_from("<QQQ", record, 32)
    return cd_offset, cd_size, count, end_at, end


def records(f, offset, size):
    """Each record of the central directory at OFFSET of SIZE bytes: (fixed 46 bytes, name,
    extra, comment)."""
    f.seek(offset)
    left = size
    while left >= 46:
        fixed = f.read(46)
        if len(fixed) != 46 or fixed[:4] != CENTRAL:
            return
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", fixed, 28)
        if 46 + name_len + extra_len + comment_len > left:
            return
        name = f.read(name_len)
        extra = f.read(extra_len)
        comment = f.read(comment_len)
        left -= 46 + name_len + extra_len + comment_len
        yield fixed, name, extra, comment


def encryption_of(fixed, extra):
    flags, method = struct.unpack_from("<HH", fixed, 8)
    if not flags & 1:
        return None
    if method == 99:
        at = 0
        while at + 4 <= len(extra):
            tag, length = struct.unpack_from("<HH", extra, at)
            if tag == 0x9901 and length >= 7:
                return AES_STRENGTH.get(extra[at + 8], "aes256")
            at += 4 + length
        return "aes256"
    return "zipcrypto"


def read(source, listing):
    encryption, comments = "none", 0
    with open(source, "rb") as f, open(listing, "wb") as out:
        try:
            offset, size, _, _, end = directory(f)
        except (NotAZip, struct.error):
            print("format other\nencryption none\ncomments 0")
            return
        archive_comment = end[22:]
        if archive_comment:
            out.write(struct.pack("<IH", ARCHIVE_COMMENT, len(archive_comment)) + archive_comment)
            comments += 1
        for fixed, name, extra, comment in records(f, offset, size):
            if encryption == "none":
                encryption = encryption_of(fixed, extra) or "none"
            if comment:
                out.write(struct.pack("<I", len(name)) + name + struct.pack("<H", len(comment)) + comment)
                comments += 1
    print("format zip\nencryption %s\ncomments %d" % (encryption, comments))


def write(listing, archive):
    wanted, archive_comment = {}, b""
    with open(listing, "rb") as f:
        while True:
            head = f.read(4)
            if len(head) < 4:
                break
            (name_len,) = struct.unpack("<I", head)
            name = b"" if name_len == ARCHIVE_COMMENT else f.read(name_len)
            (comment_len,) = struct.unpack("<H", f.read(2))
            comment = f.read(comment_len)
            if name_len == ARCHIVE_COMMENT:
                archive_comment = comment
            else:
                wanted.setdefault(name, comment)
    with open(archive, "r+b") as f:
        offset, size, count, end_at, end = directory(f)
        rewritten = bytearray()
        seen = 0
        for fixed, name, extra, comment in records(f, offset, size):
            comment = wanted.get(name, comment)
            fixed = bytearray(fixed)
            struct.pack_into("<H", fixed, 32, len(comment))
            rewritten += fixed + name + extra + comment
            seen += 1
        if seen != count:
            raise NotAZip()
        # What lies between the directory and its end record (the zip64 end record and its
        # locator) moves with the directory; the offsets that name them follow.
        f.seek(offset + size)
        between = bytearray(f.read(end_at - offset - size))
        grown = len(rewritten) - size
        if between:
            if len(between) < 76 or between[:4] != END64 or between[-20:-16] != LOCATOR64:
                raise NotAZip()
            struct.pack_into("<Q", between, 40, len(rewritten))
            struct.pack_into("<Q", between, len(between) - 12, struct.unpack_from("<Q", between, len(between) - 12)[0] + grown)
        end = bytearray(end[:22])
        if struct.unpack_from("<I", end, 12)[0] != 0xFFFFFFFF:
            struct.pack_into("<I", end, 12, len(rewritten))
        struct.pack_into("<H", end, 20, len(archive_comment))
        f.seek(offset)
        f.write(bytes(rewritten) + bytes(between) + bytes(end) + archive_comment)
        f.truncate()


if __name__ == "__main__":
    try:
        if len(sys.argv) == 4 and sys.argv[1] == "read":
            read(sys.argv[2], sys.argv[3])
        elif len(sys.argv) == 4 and sys.argv[1] == "write":
            write(sys.argv[2], sys.argv[3])
        else:
            sys.exit("usage: zip-comments.py read SOURCE LIST | write LIST ARCHIVE")
    except (OSError, NotAZip, struct.error) as error:
        sys.exit("zip-comments.py: %s" % (error or "not a zip archive"))
