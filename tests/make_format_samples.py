#!/usr/bin/env python3
"""Writes the sample images of every source format but PNG's own decoder's,
each under a .png name, with what an independent decoder makes of them.

Usage: make_format_samples.py FOLDER

For each sample NAME.png it writes, beside it:
  NAME.rgba   Pillow's decoding: width and height (32-bit little-endian),
              then straight 8-bit RGBA rows, top to bottom;
  NAME.jpg.expected   cjpeg -quality 75 of those pixels composited over white,
              the bytes the program must write.
  Where a sample's reference is ImageMagick's, NAME.rgba holds
              `convert`'s decoding instead (BMP colour masks that Pillow
              does not read, and 16-bit TIFFs, whose samples Pillow
              truncates to 8 bits). AVIF and HEIC samples are decoded by
              libheif's heif-convert, their 10- and 12-bit samples rounded
              to 8 bits here; premultiplied TIFFs are composited here from
              the samples written.
Needs Pillow (python3-pil) with WebP support, cjpeg (libjpeg-turbo-progs),
ImageMagick's convert (imagemagick), tiffcp and tiffset (libtiff-tools),
avifenc (libavif-bin), heif-enc and heif-convert (libheif-examples).
"""
import io
import os
import tempfile
import zlib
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


def bmp_file(header, palette, pixels):
    """A BMP of the header (from its size field on), palette and pixel data."""
    offset = 14 + len(header) + len(palette)
    return b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) + header + palette + pixels


def info_header(width, height, bits, compression=0, colours=0, size=40, masks=(), data_size=0):
    """A BITMAPINFOHEADER, or a later one of `size` bytes holding `masks`."""
    header = struct.pack("<IiiHHIIiiII", size, width, height, 1, bits, compression, data_size, 2835, 2835, colours, 0)
    header += b"".join(struct.pack("<I", m) for m in masks)
    return header + b"\0" * (size - len(header))


def bmp_rows(rows, bits):
    """Packed rows of values of `bits` bits each, padded to 4 bytes, bottom row first."""
    out = b""
    for row in reversed(rows):
        if bits >= 8:
            data = b"".join(v.to_bytes(bits // 8, "little") for v in row)
        else:
            value = 0
            for v in row:
                value = value << bits | v
            pad = -len(row) * bits % 8
            data = (value << pad).to_bytes((len(row) * bits + 7) // 8, "big")
        out += data + b"\0" * (-len(data) % 4)
    return out


def exact_values(bits, lower):
    """The values of a `bits`-bit channel that `lower`, an 8-bit scaling of
    another decoder, takes to the nearest integer of v × 255 / max."""
    top = (1 << bits) - 1
    return [v for v in range(top + 1) if lower(v, top) == (v * 255 + top // 2) // top]


def masked_pixels(width, height, masks, lower, seed):
    """Pixels of the given channel masks, each channel only of values that
    `lower` scales as this program does."""
    rng = random.Random(seed)
    choices = []
    for mask in masks:
        shift = (mask & -mask).bit_length() - 1 if mask else 0
        choices.append((shift, exact_values((mask >> shift).bit_length(), lower) if mask else [0]))
    return [[sum(rng.choice(values) << shift for shift, values in choices) for _ in range(width)]
            for _ in range(height)]


def truncating(v, top):  # Pillow's 16-bit scaling
    return v * 255 // top


def imagemagick_scaling(masks):
    """ImageMagick's 8-bit value of each value of the first of `masks`,
    read from a BMP of one row holding them all: its scaling, which is its
    own, is taken as it is."""
    mask = masks[0]
    shift = (mask & -mask).bit_length() - 1
    top = mask >> shift
    row = [v << shift for v in range(top + 1)]
    data = bmp_file(info_header(top + 1, 1, 32, 3, size=56, masks=masks), b"", bmp_rows([row], 32))
    out = subprocess.run([shutil.which("convert"), "bmp:-", "-depth", "8", "rgba:-"], input=data,
                         stdout=subprocess.PIPE, check=True).stdout
    return lambda v, _: out[4 * v]


def palette_of(colours, entry=4, seed=0):
    rng = random.Random(seed)
    return b"".join(bytes([rng.randrange(256), rng.randrange(256), rng.randrange(256)]) + b"\0" * (entry - 3)
                    for _ in range(colours))


def indices(width, height, colours, seed):
    rng = random.Random(seed)
    return [[rng.randrange(colours) for _ in range(width)] for _ in range(height)]


def bmp_samples():
    """Every kind of BMP: Pillow's own, and what it does not write, written
    here. The value is the file, or the file and "imagemagick" where the
    reference is ImageMagick's decoding, for masks Pillow does not read."""
    w, h = 21, 13
    rgba = noise_rgba(w, h, 6)
    samples = {
        "bmp-1-bit": encoded(rgba.convert("1"), "BMP"),
        "bmp-8-bit": encoded(rgba.convert("RGB").quantize(200), "BMP"),
        "bmp-24-bit": encoded(rgba.convert("RGB"), "BMP"),
        # BI_RGB: the fourth byte is not alpha.
        "bmp-32-bit": encoded(rgba, "BMP"),
        "bmp-core-header": bmp_file(struct.pack("<IHHHH", 12, w, h, 1, 8), palette_of(256, 3, 1),
                                    bmp_rows(indices(w, h, 256, 1), 8)),
        "bmp-os2-2-header": bmp_file(info_header(w, h, 8, colours=64, size=64), palette_of(64, seed=13),
                                     bmp_rows(indices(w, h, 64, 13), 8)),
        "bmp-4-bit-short-palette": bmp_file(info_header(w, h, 4, colours=11), palette_of(11, seed=2),
                                            bmp_rows(indices(w, h, 11, 2), 4)),
        "bmp-1-bit-top-down": bmp_file(info_header(w, -h, 1), palette_of(2, seed=3),
                                       bmp_rows(indices(w, h, 2, 3)[::-1], 1)),
        "bmp-16-bit-555": bmp_file(info_header(w, h, 16),  b"",
                                   bmp_rows(masked_pixels(w, h, (0x7c00, 0x3e0, 0x1f), truncating, 4), 16)),
        "bmp-16-bit-565": bmp_file(info_header(w, h, 16, 3, masks=(0xf800, 0x7e0, 0x1f)), b"",
                                   bmp_rows(masked_pixels(w, h, (0xf800, 0x7e0, 0x1f), truncating, 5), 16)),
    }
    argb = (0xff0000, 0xff00, 0xff, 0xff000000)
    for size, name in ((108, "v4"), (124, "v5")):
        samples["bmp-32-bit-alpha-" + name] = bmp_file(
            info_header(w, h, 32, 3, size=size, masks=argb), b"", bmp_rows(masked_pixels(w, h, argb, truncating, 7), 32))
    # Of each 10-bit channel, the values ImageMagick scales to the nearest.
    ten_bit = (0x3ff00000, 0xffc00, 0x3ff)
    samples["bmp-32-bit-10-bit-masks"] = (bmp_file(
        info_header(w, h, 32, 3, size=56, masks=ten_bit), b"",
        bmp_rows(masked_pixels(w, h, ten_bit, imagemagick_scaling(ten_bit), 8), 32)), "imagemagick")
    # RLE: runs, absolute runs (RLE8's odd, so padded), and ends of line
    # before the row's end, whose skipped pixels take the first colour.
    # Pillow misreads a delta and RLE4's odd absolute runs, and refuses an
    # early end of the bitmap.
    rle = bytes([3, 5, 0, 3, 7, 8, 9, 0, 4, 1, 0, 0]) + bytes([6, 1, 0, 0])
    rle += bytes([0, 5, 1, 2, 3, 4, 5, 0, 9, 6, 0, 0])
    rle += b"".join(bytes([14, row, 0, 0]) for row in range(10, 14)) + bytes([0, 1])
    samples["bmp-rle8"] = bmp_file(info_header(14, 7, 8, 1, colours=16, data_size=len(rle)), palette_of(16, seed=10), rle)
    rle4 = bytes([5, 0x12, 0, 4, 0x34, 0x56, 0, 0]) + bytes([4, 0xab, 0, 0])
    rle4 += bytes([0, 4, 0xcd, 0xe7, 11, 0xf1, 0, 0]) + bytes([14, 0x9a, 0, 0]) + bytes([7, 0x3c, 0, 0, 0, 1])
    samples["bmp-rle4"] = bmp_file(info_header(14, 5, 4, 2, data_size=len(rle4)), palette_of(16, seed=11), rle4)
    return samples


def images_reversed(icon):
    """The icon with its images' data in the reverse order, its directory
    in the same order: Pillow writes the largest image last."""
    count = struct.unpack("<H", icon[4:6])[0]
    entries = [icon[6 + 16 * i:22 + 16 * i] for i in range(count)]
    data = [icon[struct.unpack("<I", e[12:16])[0]:][:struct.unpack("<I", e[8:12])[0]] for e in entries]
    offsets, at = [0] * count, 6 + 16 * count
    for i in reversed(range(count)):
        offsets[i] = at
        at += len(data[i])
    directory = b"".join(e[:12] + struct.pack("<I", offset) for e, offset in zip(entries, offsets))
    return icon[:6] + directory + b"".join(reversed(data))


def ico_samples():
    """Pillow's icons, with PNG and with 32-bit bitmap images, and a cursor."""
    image = noise_rgba(40, 30, 12)
    samples = {}
    for entries in ("png", "bmp"):
        samples["ico-" + entries] = encoded(image, "ICO", sizes=[(16, 16), (40, 30), (24, 24)],
                                            bitmap_format=entries)
    samples["ico-png-largest-first"] = images_reversed(samples["ico-png"])
    one = bytearray(encoded(image, "ICO", sizes=[(40, 30)], bitmap_format="bmp"))
    one[2] = 2  # a cursor, its hot spot in place of planes and bits
    one[10:14] = struct.pack("<HH", 3, 4)
    samples["cur-bmp"] = bytes(one)
    return samples


def png16(width, height, channels, seed):
    """A 16-bit PNG (grey, RGB or RGBA) of smooth ramps with noise, whose
    samples use all 16 bits, as Pillow cannot write."""
    rng = random.Random(seed)
    colour_type = {1: 0, 3: 2, 4: 6}[channels]
    rows = b""
    for y in range(height):
        row = bytearray(b"\0")
        for x in range(width):
            values = [(x * 1771 + y * 301 + rng.randrange(900)) % 65536, (y * 2203 + rng.randrange(900)) % 65536,
                      (x * y * 97 + rng.randrange(900)) % 65536,
                      (0, 65535, 32768, 1, 65534, rng.randrange(65536))[(x + y) // 3 % 6]]
            for value in values[:channels] if channels != 1 else values[:1]:
                row += struct.pack(">H", value)
        rows += bytes(row)

    def png_chunk(kind, payload):
        return struct.pack(">I", len(payload)) + kind + payload + struct.pack(">I", zlib.crc32(kind + payload))

    header = struct.pack(">IIBBBBB", width, height, 16, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", header) + png_chunk(b"IDAT", zlib.compress(rows)) +
            png_chunk(b"IEND", b""))


def tool(*command, input=None):
    return subprocess.run(command, input=input, stdout=subprocess.PIPE, check=True).stdout


def converted(data, suffixes, *command):
    """`data` written to a file of the first suffix, the command run on it
    as {source} -> {target}, a file of the second: the target's bytes, or
    the source's if the command changes it in place."""
    with tempfile.TemporaryDirectory() as folder:
        source, target = (os.path.join(folder, name + suffix) for name, suffix in zip(("source", "target"), suffixes))
        with open(source, "wb") as f:
            f.write(data)
        tool(*(part.format(source=source, target=target) for part in command))
        with open(target if os.path.exists(target) else source, "rb") as f:
            return f.read()


def tiff_samples():
    """TIFFs of every kind the program reads: Pillow's, ImageMagick's (grey
    of 2 and 4 bits, 16-bit samples) and libtiff's tiffcp's (tiles,
    separate planes, strips, YCbCr JPEG, big-endian); their first page."""
    w, h = 37, 29
    rgba = noise_rgba(w, h, 20)
    rgb = rgba.convert("RGB")
    grey = rgb.convert("L")
    samples = {"tiff-rgb": encoded(rgb, "TIFF")}
    for compression in ("tiff_lzw", "tiff_adobe_deflate", "packbits", "jpeg"):
        samples["tiff-rgb-" + compression.replace("tiff_", "")] = encoded(rgb, "TIFF", compression=compression)
    samples["tiff-rgba"] = encoded(rgba, "TIFF", compression="tiff_lzw")
    samples["tiff-grey"] = encoded(grey, "TIFF")
    samples["tiff-grey-alpha"] = encoded(rgba.convert("LA"), "TIFF", compression="tiff_adobe_deflate")
    samples["tiff-bilevel"] = encoded(grey.convert("1"), "TIFF", compression="group4")
    samples["tiff-palette"] = encoded(rgb.quantize(100), "TIFF", compression="packbits")
    samples["tiff-cmyk"] = encoded(rgb.convert("CMYK"), "TIFF", compression="tiff_lzw")
    samples["tiff-multi-page"] = encoded(rgb, "TIFF", save_all=True, append_images=[grey, rgba])
    convert = ("convert", "{source}")
    for bits in (2, 4):
        samples["tiff-grey-%d-bit" % bits] = converted(encoded(grey, "PNG"), (".png", ".tif"), *convert, "-depth", str(bits),
                                                         "-compress", "none", "{target}")
    tiffcp = ("tiffcp",)
    from_rgba = encoded(rgba, "TIFF")
    tif = (".tif", ".tif")
    samples["tiff-rgba-tiles"] = converted(from_rgba, tif, *tiffcp, "-t", "-w", "16", "-l", "16", "-c", "zip",
                                           "{source}", "{target}")
    samples["tiff-rgba-separate"] = converted(from_rgba, tif, *tiffcp, "-p", "separate", "-r", "7",
                                              "{source}", "{target}")
    samples["tiff-cmyk-separate-tiles"] = converted(samples["tiff-cmyk"], tif, *tiffcp, "-p", "separate", "-t",
                                                    "-w", "16", "-l", "16", "{source}", "{target}")
    samples["tiff-ycbcr-jpeg"] = converted(samples["tiff-rgb"], tif, *tiffcp, "-c", "jpeg:90", "-r", "16",
                                           "{source}", "{target}")
    samples["tiff-big-endian"] = converted(samples["tiff-rgb-lzw"], tif, *tiffcp, "-B", "{source}", "{target}")
    # Premultiplied colour, marked as such: the expected canvas is computed.
    premultiplied = Image.frombytes("RGBA", (w, h), bytes(
        v if i % 4 == 3 else (v * rgba.tobytes()[i - i % 4 + 3] + 127) // 255
        for i, v in enumerate(rgba.tobytes())))
    samples["tiff-rgba-premultiplied"] = (converted(encoded(premultiplied, "TIFF"), tif, "tiffset", "-s", "338",
                                                    "1", "1", "{source}"), "premultiplied", premultiplied)
    # 16-bit samples as ImageMagick decodes them; big-endian ones too.
    for name, channels in (("grey", 1), ("rgb", 3), ("rgba", 4)):
        data = converted(png16(w, h, channels, 21 + channels), (".png", ".tif"), *convert, "-compress", "lzw",
                         "{target}")
        samples["tiff-16-bit-" + name] = (data, "imagemagick-16", "tiff")
    samples["tiff-16-bit-grey-big-endian"] = (converted(samples["tiff-16-bit-grey"][0], tif, *tiffcp, "-B",
                                                        "{source}", "{target}"), "imagemagick-16", "tiff")
    return samples


def heif_samples():
    """AVIF (libavif's avifenc, libheif's heif-enc) and HEIC (heif-enc's
    x265) images of 8, 10 and 12 bits, with and without alpha, and
    lossless AVIF, whose matrix is the identity."""
    w, h = 37, 29
    rgba = encoded(noise_rgba(w, h, 30), "PNG")
    rgb = encoded(noise_rgba(w, h, 31).convert("RGB"), "PNG")
    deep = png16(w, h, 3, 32)
    deep_alpha = png16(w, h, 4, 33)
    avifenc = ("avifenc", "-s", "10", "-j", "1")
    avif, heic = (".png", ".avif"), (".png", ".heic")
    return {
        "avif-8-bit": (converted(rgb, avif, *avifenc, "-d", "8", "-y", "420", "{source}", "{target}"), "heif", 8),
        "avif-8-bit-alpha": (converted(rgba, avif, *avifenc, "-d", "8", "{source}", "{target}"), "heif", 8),
        "avif-lossless": (converted(rgb, avif, *avifenc, "-l", "{source}", "{target}"), "heif", 8),
        "avif-10-bit": (converted(deep, avif, *avifenc, "-d", "10", "{source}", "{target}"), "heif", 10),
        "avif-12-bit-alpha": (converted(deep_alpha, avif, *avifenc, "-d", "12", "-y", "444", "{source}",
                                        "{target}"), "heif", 12),
        "heic-8-bit": (converted(rgb, heic, "heif-enc", "-q", "60", "{source}", "-o", "{target}"), "heif", 8),
        "heic-8-bit-alpha": (converted(rgba, heic, "heif-enc", "-q", "60", "{source}", "-o", "{target}"), "heif", 8),
        "heic-10-bit": (converted(deep, heic, "heif-enc", "-b", "10", "-q", "60", "{source}", "-o", "{target}"),
                        "heif", 10),
        # 4 x 4 CTBs of 32 pixels, where heif-enc's other samples have CTBs of 16.
        "heic-8-bit-ctu-32": (converted(encoded(noise_rgba(128, 128, 34).convert("RGB"), "PNG"), heic, "heif-enc",
                                        "-q", "60", "-p", "x265:ctu=32", "{source}", "-o", "{target}"), "heif", 8),
    }


def heif_reference(path, bits):
    """heif-convert's decoding of a HEIF file as straight 8-bit RGBA, its
    samples of more bits rounded as the program rounds them: heif-convert
    writes them to a 16-bit PNG by repeating their bits, so the top `bits`
    bits are the decoded sample."""
    with tempfile.TemporaryDirectory() as folder:
        png = os.path.join(folder, "decoded.png")
        tool("heif-convert", path, png)
        out = tool("convert", png, "-format", "%w %h\\n", "-write", "info:-", "-depth", "16", "-endian", "LSB",
                   "rgba:-")
    size, samples = out.split(b"\n", 1)
    top = (1 << bits) - 1
    values = struct.unpack("<%dH" % (len(samples) // 2), samples)
    return Image.frombytes("RGBA", tuple(int(n) for n in size.split()),
                           bytes(((v >> (16 - bits)) * 255 + top // 2) // top for v in values))


def raw_planes(width, height, subsampling, bits, seed):
    """Planar samples for opj_compress's raw input (-F): each component of
    `bits` bits, big-endian above 8, at its subsampling (dx, dy); smooth
    ramps with noise over the component's range."""
    rng = random.Random(seed)
    top = (1 << bits) - 1
    out = b""
    for c, (dx, dy) in enumerate(subsampling):
        for y in range(-(-height // dy)):
            for x in range(-(-width // dx)):
                value = ((x * dx * (c + 3) + y * dy * 5) * top // 300 + rng.randrange(top // 20 + 1)) % (top + 1)
                out += value.to_bytes(2 if bits > 8 else 1, "big")
    return out


def jpeg2000_samples():
    """JP2 files and bare codestreams written by OpenJPEG's opj_compress:
    lossless (5/3) and lossy (9/7), grey, RGB, with alpha, 12 and 16 bits,
    sYCC 4:2:0 and 4:2:2, and tiles."""
    w, h = 37, 29
    rgba = noise_rgba(w, h, 40)
    png = lambda image: encoded(image, "PNG")
    rgb, grey = png(rgba.convert("RGB")), png(rgba.convert("L"))
    opj = ("opj_compress", "-i", "{source}", "-o", "{target}", "-n", "4")
    lossy = ("-I", "-r", "20")
    jp2, j2k = (".png", ".jp2"), (".png", ".j2k")
    samples = {
        "jpeg2000-j2k-rgb": converted(rgb, j2k, *opj),
        "jpeg2000-j2k-grey-lossy": converted(grey, j2k, *opj, *lossy),
        "jpeg2000-jp2-rgb-lossy": converted(rgb, jp2, *opj, *lossy),
        "jpeg2000-jp2-rgba": converted(png(rgba), jp2, *opj),
        "jpeg2000-jp2-rgba-lossy": converted(png(rgba), jp2, *opj, *lossy),
        "jpeg2000-j2k-rgba-lossy": converted(png(rgba), j2k, *opj, *lossy),
        "jpeg2000-jp2-grey-alpha": converted(png(rgba.convert("LA")), jp2, *opj),
        "jpeg2000-jp2-16-bit-rgb": converted(png16(w, h, 3, 41), jp2, *opj),
        "jpeg2000-j2k-16-bit-grey-lossy": converted(png16(w, h, 1, 42), j2k, *opj, *lossy),
        "jpeg2000-jp2-tiles": converted(png(noise_rgba(70, 50, 43)), jp2, "opj_compress", "-i", "{source}", "-o",
                                        "{target}", "-n", "3", "-t", "16,16"),
    }
    # A codestream's fourth component is alpha, here at half the width.
    for name, subsampling, bits in (("jp2-12-bit-rgb", ((1, 1),) * 3, 12), ("jp2-sycc-420", ((1, 1), (2, 2), (2, 2)), 8),
                                    ("jp2-sycc-422-lossy", ((1, 1), (2, 1), (2, 1)), 8),
                                    ("j2k-subsampled-alpha", ((1, 1),) * 3 + ((2, 1),), 8),
                                    ("jp2-sycc-422-offset", ((1, 1), (2, 1), (2, 1)), 8),
                                    ("j2k-subsampled-alpha-offset", ((1, 1),) * 3 + ((2, 2),), 8)):
        layout = "%d,%d,%d,%d,u@%s" % (w, h, len(subsampling), bits, ":".join("%dx%d" % s for s in subsampling))
        extra = lossy if name.endswith("lossy") else ()
        # An image that starts at an odd column and row of the grid: the
        # subsampled components' first samples lie a column (and row) in.
        extra += ("-d", "1,1") if name.endswith("offset") else ()
        samples["jpeg2000-" + name] = converted(raw_planes(w, h, subsampling, bits, 44), (".raw", "." + name[:3]), *opj,
                                                "-F", layout, *extra)
    return {name: (data, "openjpeg", ".j2k" if data[:2] == b"\xff\x4f" else ".jp2") for name, data in samples.items()}


def apng(frames, durations):
    """An animated PNG of RGBA `frames`, each shown for its duration (ms)."""
    out = io.BytesIO()
    frames[0].save(out, "PNG", save_all=True, append_images=frames[1:], duration=durations, loop=0,
                   default_image=False)
    return out.getvalue()


def jxl_samples():
    """JPEG XL files written by libjxl's cjxl: lossless and lossy (XYB),
    grey, RGB, with alpha, 16-bit and floating-point, larger than a group of
    256 x 256, in a container, a JPEG recompressed, and animations whose
    first picture is composed of layers shown for no time and the frame
    over them."""
    w, h = 37, 29
    rgba = noise_rgba(w, h, 50)
    png = lambda image: encoded(image, "PNG")
    rgb = png(rgba.convert("RGB"))
    cjxl = ("cjxl", "{source}", "{target}", "--num_threads=0", "--quiet")
    lossless, lossy = ("-d", "0", "-e", "3"), ("-d", "1", "-e", "3")
    jxl = (".png", ".jxl")
    big = Image.new("RGB", (301, 263))
    big.putdata([((x * 3 + y) % 256, (y * 5 + x // 7) % 256, (x * y // 40) % 256) for y in range(263) for x in range(301)])
    # Floating-point RGB, some of it beyond 0 to 1, as a PFM (bottom row first).
    rng = random.Random(55)
    pfm = b"PF\n%d %d\n-1.0\n" % (w, h) + b"".join(
        struct.pack("<fff", x / (w - 1) * 1.2 - 0.1, y / (h - 1), rng.random()) for y in range(h) for x in range(w))
    over = noise_rgba(w, h, 51)
    over.putdata([p if (x // 6 + y // 5) % 2 else (p[0], p[1], p[2], 0) for (x, y), p in
                  zip(((x, y) for y in range(h) for x in range(w)), over.getdata())])
    samples = {
        "jxl-rgb-lossless": converted(rgb, jxl, *cjxl, *lossless),
        "jxl-rgb-lossy": converted(rgb, jxl, *cjxl, *lossy),
        "jxl-rgba-lossless": converted(png(rgba), jxl, *cjxl, *lossless),
        "jxl-rgba-lossy": converted(png(rgba), jxl, *cjxl, *lossy),
        "jxl-grey-lossy": converted(png(rgba.convert("L")), jxl, *cjxl, *lossy),
        "jxl-grey-alpha-lossless": converted(png(rgba.convert("LA")), jxl, *cjxl, *lossless),
        "jxl-16-bit-rgb-lossless": converted(png16(w, h, 3, 52), jxl, *cjxl, *lossless),
        "jxl-16-bit-rgb-lossy": converted(png16(w, h, 3, 53), jxl, *cjxl, *lossy),
        "jxl-float-16-bit-lossless": converted(pfm, (".pfm", ".jxl"), *cjxl, *lossless),
        "jxl-groups-lossy": converted(png(big), jxl, *cjxl, *lossy),
        "jxl-container": converted(rgb, jxl, *cjxl, *lossy, "--container=1"),
        "jxl-recompressed-jpeg": converted(encoded(rgba.convert("RGB"), "JPEG", quality=90), (".jpg", ".jxl"), *cjxl),
        "jxl-animation": converted(apng([noise_rgba(w, h, 54), over, Image.new("RGBA", (w, h), (200, 30, 60, 255))],
                                        [0, 100, 100]), jxl, *cjxl, *lossless),
        # A first picture of four flat layers, each of its whole size, in a
        # few bytes.
        "jxl-flat-layers": converted(apng([Image.new("RGBA", (64, 48), colour) for colour in
                                           [(200, 30, 60, 255), (20, 90, 160, 255), (0, 0, 0, 0), (250, 250, 0, 128)]],
                                          [0, 0, 0, 100]), jxl, *cjxl, *lossless),
    }
    samples = {name: (data, "jxl", 16 if "16-bit" in name else 8) for name, data in samples.items()}
    # A JPEG whose Exif orientation (6: turned a quarter clockwise for
    # display) cjxl carries into the codestream, which djxl applies.
    exif = Image.Exif()
    exif[0x0112] = 6
    samples["jxl-orientation"] = (converted(encoded(rgba.convert("RGB"), "JPEG", quality=90, exif=exif.tobytes()),
                                            (".jpg", ".jxl"), *cjxl), "jxl-turned", 8)
    return samples


def refused_samples():
    """Files the program refuses, written as NAME.refused for the tests that
    check why: an animation whose first picture is composed of 20 layers,
    each shown for no time, of the whole picture."""
    layers = [noise_rgba(64, 48, 60 + i) for i in range(21)]
    return {"jxl-many-layers": converted(apng(layers, [0] * 20 + [100]), (".png", ".jxl"), "cjxl", "{source}",
                                         "{target}", "--num_threads=0", "--quiet", "-d", "0", "-e", "1")}


def jxl_reference(path, bits):
    """djxl's decoding, to a PNG (an animation's first frame as djxl
    composes it), as straight 8-bit RGBA: samples of more bits asked at 16
    bits and rounded here."""
    with tempfile.TemporaryDirectory() as folder:
        source, target = os.path.join(folder, "source.jxl"), os.path.join(folder, "decoded.png")
        shutil.copyfile(path, source)
        subprocess.run(["djxl", source, target, "--num_threads=0"] + (["--bits_per_sample=16"] if bits > 8 else []),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        if bits <= 8:
            with Image.open(target) as image:
                return image.convert("RGBA")
        out = tool("convert", target + "[0]", "-format", "%w %h\\n", "-write", "info:-", "-depth", "16", "-endian",
                   "LSB", "rgba:-")
    size, samples = out.split(b"\n", 1)
    values = struct.unpack("<%dH" % (len(samples) // 2), samples)
    return Image.frombytes("RGBA", tuple(int(n) for n in size.split()), bytes((v * 255 + 32767) // 65535 for v in values))


def read_netpbm(data):
    """A binary PGM, PPM or PAM as (width, height, depth, maxval, samples)."""
    if data[:2] == b"P7":
        header, body = data.split(b"ENDHDR\n", 1)
        fields = dict(line.split(b" ", 1) for line in header.split(b"\n")[1:] if line and not line.startswith(b"#"))
        width, height, depth, top = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
    else:
        lines = [line for line in data.split(b"\n", 4)[:4]]
        tokens = b" ".join(line for line in lines if not line.startswith(b"#")).split()
        depth = 1 if data[:2] == b"P5" else 3
        width, height, top = (int(t) for t in tokens[1:4])
        body = data[-(width * height * depth * (2 if top > 255 else 1)):]
    size = 2 if top > 255 else 1
    samples = [int.from_bytes(body[i:i + size], "big") for i in range(0, width * height * depth * size, size)]
    return width, height, depth, top, samples


def openjpeg_reference(path, suffix):
    """opj_decompress's decoding, its subsampled components brought to the
    image's size (-upsample), to a PGM, PPM or PAM, rounded to 8 bits here;
    two or four components are grey or RGB with alpha."""
    with tempfile.TemporaryDirectory() as folder:
        source, target = os.path.join(folder, "source" + suffix), os.path.join(folder, "decoded.pnm")
        shutil.copyfile(path, source)
        subprocess.run(["opj_decompress", "-i", source, "-o", target, "-upsample"], stdout=subprocess.DEVNULL,
                       check=True)
        with open(target, "rb") as f:
            width, height, depth, top, samples = read_netpbm(f.read())
    eight = bytes((v * 255 + top // 2) // top for v in samples)
    mode = {1: "L", 2: "LA", 3: "RGB", 4: "RGBA"}[depth]
    return Image.frombytes(mode, (width, height), eight).convert("RGBA")


def cjpeg_of(image, *options):
    """`image` encoded by cjpeg at quality 90 with `options`: what Pillow
    does not write (restart markers, arithmetic coding)."""
    return tool("cjpeg", "-quality", "90", *options, input=b"P6\n%d %d\n255\n" % image.size + image.tobytes())


def samples():
    rgba = noise_rgba(WIDTH, HEIGHT, 1)
    rgb = noise_rgba(WIDTH, HEIGHT, 2).convert("RGB")
    palette = noise_rgba(WIDTH, HEIGHT, 3).convert("RGB").quantize(200)
    second = Image.new("RGB", (WIDTH, HEIGHT), (10, 200, 30)).quantize(4)
    icc = bytes(range(200))  # a profile no reader can use; it must be ignored
    return {
        **bmp_samples(),
        **ico_samples(),
        **tiff_samples(),
        **heif_samples(),
        **jpeg2000_samples(),
        **jxl_samples(),
        "png-rgba": encoded(rgba, "PNG"),
        "jpeg": encoded(rgb, "JPEG", quality=90),
        "jpeg-cmyk": encoded(rgb.convert("CMYK"), "JPEG", quality=90),
        "jpeg-progressive": encoded(rgb, "JPEG", quality=90, progressive=True),
        "jpeg-grey": encoded(rgb.convert("L"), "JPEG", quality=90),
        "jpeg-444-restarts": cjpeg_of(rgb, "-sample", "1x1", "-restart", "1"),
        "jpeg-arithmetic-progressive": cjpeg_of(rgb, "-arithmetic", "-progressive"),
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
    convert = shutil.which("convert")
    if convert is None:
        sys.exit("make_format_samples.py: ImageMagick's convert is missing (Debian package imagemagick)")
    folder = sys.argv[1]
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in refused_samples().items():
        with open(os.path.join(folder, name + ".refused"), "wb") as f:
            f.write(data)
    for name, data in samples().items():
        reference, detail = "pillow", None
        if isinstance(data, tuple):
            data, reference, *rest = data
            detail = rest[0] if rest else "bmp"
        path = os.path.join(folder, name)
        with open(path + ".png", "wb") as f:
            f.write(data)
        if reference == "imagemagick":
            # Raw RGBA, after a line with the size.
            out = subprocess.run([convert, detail + ":" + path + ".png", "-depth", "8", "-format", "%w %h\\n",
                                  "-write", "info:-", "rgba:-"], stdout=subprocess.PIPE, check=True).stdout
            size, pixels = out.split(b"\n", 1)
            decoded = Image.frombytes("RGBA", tuple(int(n) for n in size.split()), pixels)
        elif reference == "imagemagick-16":
            # Raw 16-bit RGBA, after a line with the size, rounded to 8 bits
            # here: ImageMagick's own 8-bit output truncates 16-bit TIFFs.
            out = subprocess.run([convert, detail + ":" + path + ".png", "-depth", "16", "-endian", "LSB",
                                  "-format", "%w %h\\n", "-write", "info:-", "rgba:-"],
                                 stdout=subprocess.PIPE, check=True).stdout
            size, pixels = out.split(b"\n", 1)
            decoded = Image.frombytes("RGBA", tuple(int(n) for n in size.split()), bytes(
                (v * 255 + 32767) // 65535 for v in struct.unpack("<%dH" % (len(pixels) // 2), pixels)))
        elif reference == "heif":
            decoded = heif_reference(path + ".png", detail)
        elif reference == "openjpeg":
            decoded = openjpeg_reference(path + ".png", detail)
        elif reference == "jxl":
            decoded = jxl_reference(path + ".png", detail)
        elif reference == "jxl-turned":
            # The rows as stored: djxl's picture turned back.
            decoded = jxl_reference(path + ".png", detail).transpose(Image.Transpose.ROTATE_90)
        elif reference == "premultiplied":
            # The samples written, colour + 255 - alpha, opaque (Pillow
            # would divide the colour by its alpha, rounding).
            raw = detail.tobytes()
            decoded = Image.frombytes("RGBA", detail.size, bytes(
                255 if i % 4 == 3 else min(255, v + 255 - raw[i - i % 4 + 3]) for i, v in enumerate(raw)))
        else:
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
