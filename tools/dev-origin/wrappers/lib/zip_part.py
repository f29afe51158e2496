# zip_part.py: a part of a zip container read whole within a bound, and an ODF container written
# anew with some parts replaced, for the scripts of lib/ that the wrappers run in the box (each
# finds this file beside itself).
import shutil
import zipfile


class PartTooLarge(ValueError):
    """A part that holds more than the bound it was read with."""


def zip_part(container, name, limit, strict=False):
    """The bytes of the part NAME of the open zipfile CONTAINER; b"" when it has none, or when
    the part states or holds more than LIMIT bytes (and never more than LIMIT, whatever it
    holds). With STRICT, a part over LIMIT raises PartTooLarge instead."""
    try:
        info = container.getinfo(name)
    except KeyError:
        return b""
    if info.file_size <= limit:
        with container.open(info) as f:
            data = f.read(limit + 1)
        if len(data) <= limit:
            return data
    if strict:
        raise PartTooLarge(name)
    return b""


def write_replaced(container, path, parts):
    """The open zipfile CONTAINER written to PATH with the parts named in the dict PARTS (name:
    bytes) replaced, every other part copied in its order."""
    with zipfile.ZipFile(path, "w") as out:
        for entry in container.infolist():
            if entry.filename in parts:
                out.writestr(entry.filename, parts[entry.filename], compress_type=zipfile.ZIP_DEFLATED)
                continue
            # The mimetype entry stays first and stored, as ODF asks.
            part = zipfile.ZipInfo(entry.filename, entry.date_time)
            part.compress_type = zipfile.ZIP_STORED if entry.filename == "mimetype" else zipfile.ZIP_DEFLATED
            with container.open(entry) as data, out.open(part, "w") as copy:
                shutil.copyfileobj(data, copy)
