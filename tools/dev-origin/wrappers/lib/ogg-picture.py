#!/usr/bin/python3
# ogg-picture.py PICTURE FILE: writes to FILE an ffmpeg metadata file whose one tag,
# METADATA_BLOCK_PICTURE, holds PICTURE (a JPEG or PNG, the front cover) as an Ogg file's
# tags hold a picture: a FLAC picture block in base64. Run by ffmpeg-convert in the box, on
# a picture that ffmpeg wrote there; what it writes is data that ffmpeg reads in the next box.
import base64
import struct
import sys

picture_path, out_path = sys.argv[1], sys.argv[2]
with open(picture_path, "rb") as f:
    picture = f.read()
mime = b"image/png" if picture.startswith(b"\x89PNG") else b"image/jpeg"
# Type 3 (front cover), the MIME type, no description, no size or colours stated, the bytes.
block = (struct.pack(">II", 3, len(mime)) + mime + struct.pack(">I", 0)
         + struct.pack(">IIIII", 0, 0, 0, 0, len(picture)) + picture)
# In a metadata file "=", ";", "#", "\" and a line end are written after a backslash.
text = base64.b64encode(block).decode("ascii").replace("=", "\\=")
with open(out_path, "w", encoding="ascii") as f:
    f.write(";FFMETADATA1\nMETADATA_BLOCK_PICTURE=" + text + "\n")
