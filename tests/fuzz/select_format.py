#!/usr/bin/env python3
"""Links into OUT_FOLDER the files of the folders given whose signature bytes
are those of FORMAT, as the program's decoder tells formats apart
(conversion/image_decode.cpp).

Usage: select_format.py FORMAT OUT_FOLDER FOLDER...
FORMAT: png, jpeg, webp, gif, bmp, ico, tiff, avif, heic, jxl or jpeg2000. Prints how many files
it linked.
"""
import os
import shutil
import struct
import sys

BMP_INFO_SIZES = {12, 16, 40, 52, 56, 64, 108, 124}
HEIF_BRANDS = {b"heic", b"heix", b"hevc", b"hevx", b"heim", b"heis", b"mif1", b"msf1"}


def heif_kind(head):
    """"avif", "heic" or None, as the program tells them apart: an AVIF
    brand anywhere in the ftyp box, else a HEIF major brand."""
    if head[4:8] != b"ftyp" or len(head) < 12:
        return None
    end = min(len(head), struct.unpack(">I", head[:4])[0])
    # The major brand, then (after the minor version) the compatible ones.
    at = 8
    while at + 4 <= end:
        if head[at:at + 4] in (b"avif", b"avis"):
            return "avif"
        at += 8 if at == 8 else 4
    return "heic" if head[8:12] in HEIF_BRANDS else None


FORMATS = {
    "png": lambda h: h[:8] == b"\x89PNG\r\n\x1a\n",
    "jpeg": lambda h: h[:3] == b"\xff\xd8\xff",
    "webp": lambda h: h[:4] == b"RIFF" and h[8:12] == b"WEBP",
    "gif": lambda h: h[:6] in (b"GIF87a", b"GIF89a"),
    "bmp": lambda h: h[:2] == b"BM" and len(h) >= 18 and struct.unpack("<I", h[14:18])[0] in BMP_INFO_SIZES,
    "ico": lambda h: len(h) >= 10 and h[:2] == b"\0\0" and h[2] in (1, 2) and h[3] == 0
                     and (h[4] or h[5]) and h[9] == 0,
    "tiff": lambda h: h[:4] in (b"II*\0", b"II+\0", b"MM\0*", b"MM\0+"),
    "avif": lambda h: heif_kind(h) == "avif",
    "heic": lambda h: heif_kind(h) == "heic",
    "jxl": lambda h: h[:2] == b"\xff\x0a" or h[:12] == b"\0\0\0\x0cJXL \r\n\x87\n",
    "jpeg2000": lambda h: h[:4] == b"\xff\x4f\xff\x51" or h[:12] == b"\0\0\0\x0cjP  \r\n\x87\n",
}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in FORMATS:
        sys.exit("usage: select_format.py {%s} OUT_FOLDER FOLDER..." % "|".join(FORMATS))
    matches = FORMATS[sys.argv[1]]
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    count = 0
    for folder in sys.argv[3:]:
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                head = f.read(64)
            if not matches(head):
                continue
            target = os.path.join(out, name)
            if os.path.exists(target):
                continue
            try:
                os.link(path, target)
            except OSError:
                shutil.copyfile(path, target)
            count += 1
    print(count)


if __name__ == "__main__":
    main()
