#!/usr/bin/env python3
"""Writes the sample images of every source format but PNG's own decoder's,
each under a .png name, with what an independent decoder makes of them.

Usage: make_format_samples.py FOLDER

For each sample NAME.png it writes, beside it:
  NAME.rgba   Pillow's decoding: width and height (32-bit little-endian),
              then straight 8-bit RGBA rows, top to bottom;
  NAME.jpg.expected   cjpeg -quality 75 of those pixels composited over white,
              the bytes the program must write.
Needs Pillow (python3-pil) with WebP support, and cjpeg (libjpeg-turbo-progs).
"""
import io
import os
import random
import shutil
import struct
import subprocess
import sys

try:
    from PIL import Image, features
except ImportError:
    sys.exit("make_format_samples.py: Pillow is missing (Debian package python3-pil)")

WIDTH, HEIGHT = 37, 29


def noise_rgba(width, height, seed):
    """Smooth colours with noise, and every kind of alpha in stripes."""
    rng = random.Random(seed)
    image = Image.new("RGBA", (width, height))
    pixels = []
    for y in range(height):
        for x in range(width):
            alpha = (0, 255, 128, 1, 254, rng.randrange(256))[(x + y) // 3 % 6]
            pixels.append(((x * 7 + rng.randrange(40)) % 256, (y * 9 + rng.randrange(40)) % 256,
                           (x * y + rng.randrange(40)) % 256, alpha))
    image.putdata(pixels)
    return image


def encoded(image, format, **options):
    out = io.BytesIO()
    image.save(out, format, **options)
    return out.getvalue()


def riff_chunks(data):
    """The (fourcc, payload) chunks of a RIFF WEBP file."""
    assert data[:4] == b"RIFF" and data[8:12] == b"WEBP"
    at, chunks = 12, []
    while at + 8 <= len(data):
        fourcc, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        chunks.append((fourcc, data[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    return chunks


def chunk(fourcc, payload):
    return fourcc + struct.pack("<I", len(payload)) + payload + b"\0" * (len(payload) & 1)


def u24(value):
    return struct.pack("<I", value)[:3]


def animated_webp():
    """A 40 x 30 canvas whose first frame, 25 x 17 with alpha, lies at (6, 4);
    a second frame covers the whole canvas in other colours."""
    frames = []
    for image, x, y, lossless in ((noise_rgba(25, 17, 5), 6, 4, True),
                                  (Image.new("RGBA", (40, 30), (200, 30, 60, 255)), 0, 0, False)):
        still = encoded(image, "WEBP", lossless=lossless, quality=80)
        bitstream = b"".join(chunk(c, p) for c, p in riff_chunks(still) if c in (b"ALPH", b"VP8 ", b"VP8L"))
        width, height = image.size
        header = u24(x // 2) + u24(y // 2) + u24(width - 1) + u24(height - 1) + u24(100) + b"\x02"
        frames.append(chunk(b"ANMF", header + bitstream))
    vp8x = bytes([0x12, 0, 0, 0]) + u24(40 - 1) + u24(30 - 1)  # animation, alpha
    anim = bytes([255, 255, 255, 255]) + struct.pack("<H", 0)  # white background, looping
    body = b"WEBP" + chunk(b"VP8X", vp8x) + chunk(b"ANIM", anim) + b"".join(frames)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def gif_with_local_table(data, scramble_global):
    """The GIF with its global colour table moved into its first image's
    descriptor; the global table left in its place has other colours."""
    flags = data[10]
    assert flags & 0x80, "Pillow wrote no global colour table"
    table_size = 3 << ((flags & 7) + 1)
    table = data[13:13 + table_size]
    at = 13 + table_size
    while data[at] == 0x21:  # extensions: label, then sub-blocks
        at += 2
        while data[at]:
            at += data[at] + 1
        at += 1
    assert data[at] == 0x2C
    descriptor = bytearray(data[at:at + 10])
    descriptor[9] = (descriptor[9] & 0x40) | 0x80 | (flags & 7)
    other = bytes(scramble_global(b) for b in table)
    return data[:13] + other + data[13 + table_size:at] + bytes(descriptor) + table + data[at + 10:]


def lzw_blocks(indices, code_size):
    """GIF image data as an encoder writes them: a table of strings, codes
    widening to 12 bits, a clear code when the table is full."""
    clear = 1 << code_size
    packed, bits, count = bytearray(), 0, 0

    def put(code, width):
        nonlocal bits, count
        bits |= code << count
        count += width
        while count >= 8:
            packed.append(bits & 255)
            bits >>= 8
            count -= 8

    width, next_code, table = code_size + 1, clear + 2, {}
    put(clear, width)
    string = indices[0]
    for index in indices[1:]:
        if (string, index) in table:
            string = table[(string, index)]
            continue
        put(string, width)
        if next_code < 4096:
            table[(string, index)] = next_code
            next_code += 1
            if next_code > 1 << width and width < 12:
                width += 1
        else:
            put(clear, width)
            width, next_code, table = code_size + 1, clear + 2, {}
        string = index
    put(string, width)
    # The decoder adds an entry for that last code before the end code.
    if next_code >= 1 << width and width < 12:
        width += 1
    put(clear + 1, width)
    if count:
        packed.append(bits)
    blocks = b"".join(bytes([len(packed[i:i + 255])]) + packed[i:i + 255] for i in range(0, len(packed), 255))
    return bytes([code_size]) + blocks + b"\0"


def gif_with_code_size(data, code_size):
    """The single-image GIF `data` with its image's LZW data written again
    with another minimum code size, as some encoders use beyond 8."""
    with Image.open(io.BytesIO(data)) as image:
        indices = list(image.getdata())
    at = 13 + (3 << ((data[10] & 7) + 1) if data[10] & 0x80 else 0)
    while data[at] == 0x21:
        at += 2
        while data[at]:
            at += data[at] + 1
        at += 1
    assert data[at] == 0x2C and not data[at + 9] & 0xC0, "one image, no local table, not interlaced"
    result = data[:at + 10] + lzw_blocks(indices, code_size) + b";"
    with Image.open(io.BytesIO(result)) as image:
        assert list(image.getdata()) == indices, "Pillow reads the data back"
    return result


def samples():
    rgba = noise_rgba(WIDTH, HEIGHT, 1)
    rgb = noise_rgba(WIDTH, HEIGHT, 2).convert("RGB")
    palette = noise_rgba(WIDTH, HEIGHT, 3).convert("RGB").quantize(200)
    second = Image.new("RGB", (WIDTH, HEIGHT), (10, 200, 30)).quantize(4)
    icc = bytes(range(200))  # a profile no reader can use; it must be ignored
    return {
        "png-rgba": encoded(rgba, "PNG"),
        "jpeg": encoded(rgb, "JPEG", quality=90),
        "jpeg-cmyk": encoded(rgb.convert("CMYK"), "JPEG", quality=90),
        "webp-lossy": encoded(rgb, "WEBP", quality=80, icc_profile=icc),
        "webp-lossy-alpha": encoded(rgba, "WEBP", quality=80),
        "webp-lossless": encoded(rgb, "WEBP", lossless=True),
        "webp-lossless-alpha": encoded(rgba, "WEBP", lossless=True),
        "webp-animated": animated_webp(),
        "gif": encoded(palette, "GIF", interlace=False),
        "gif-interlaced": encoded(palette, "GIF", interlace=True),
        "gif-transparent": encoded(palette, "GIF", interlace=False, transparency=7),
        "gif-animated": encoded(palette, "GIF", save_all=True, append_images=[second], duration=100),
        "gif-code-size-9": gif_with_code_size(encoded(noise_rgba(120, 90, 4).convert("RGB").quantize(256),
                                                      "GIF", interlace=False), 9),
        "gif-local-table": gif_with_local_table(encoded(palette, "GIF", interlace=False),
                                                lambda b: 255 - b),
    }


def over_white(pixel):
    r, g, b, a = pixel
    return bytes((c * a + 255 * (255 - a) + 127) // 255 for c in (r, g, b))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_format_samples.py FOLDER")
    if not features.check("webp") or not features.check("webp_anim"):
        sys.exit("make_format_samples.py: this Pillow has no WebP animation support")
    cjpeg = shutil.which("cjpeg")
    if cjpeg is None:
        sys.exit("make_format_samples.py: cjpeg is missing (Debian package libjpeg-turbo-progs)")
    folder = sys.argv[1]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in samples().items():
        path = os.path.join(folder, name)
        with open(path + ".png", "wb") as f:
            f.write(data)
        with Image.open(path + ".png") as image:
            decoded = image.convert("RGBA")
        width, height = decoded.size
        with open(path + ".rgba", "wb") as f:
            f.write(struct.pack("<II", width, height) + decoded.tobytes())
        canvas = b"".join(over_white(p) for p in decoded.getdata())
        ppm = b"P6\n%d %d\n255\n" % (width, height) + canvas
        expected = subprocess.run([cjpeg, "-quality", "75"], input=ppm, stdout=subprocess.PIPE,
                                  check=True).stdout
        with open(path + ".jpg.expected", "wb") as f:
            f.write(expected)


if __name__ == "__main__":
    main()
