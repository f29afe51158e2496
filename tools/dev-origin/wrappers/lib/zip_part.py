# zip_part.py: a part of a zip container read whole within a bound, for the scripts of lib/ that
# the wrappers run in the box (each finds this file beside itself).


def zip_part(container, name, limit):
    """The bytes of the part NAME of the open zipfile CONTAINER; b"" when it has none, or when
    the part states more than LIMIT bytes (and never more than LIMIT, whatever it holds)."""
    try:
        info = container.getinfo(name)
    except KeyError:
        return b""
    if info.file_size > limit:
        return b""
    with container.open(info) as f:
        return f.read(limit + 1)[:limit]
