# zip_part.py: a part of a zip container read whole within a bound, for the scripts of lib/ that
# the wrappers run in the box (each finds this file beside itself).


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
