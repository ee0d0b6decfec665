#!/usr/bin/env python3
"""Checks what each tool wrote for one subset of the corpus.

  check_outputs.py SUBSET INPUT_DIR TOOL=OUTPUT_DIR [TOOL=OUTPUT_DIR ...]

For every input <stem>.png it opens <stem>.jpg in each OUTPUT_DIR and prints one TSV line
per tool (columns in HEADER below). The reference is the input decoded to 8-bit RGBA and
composited over opaque white with Pillow. A tool FAILs the check when an output is
missing or not a JPEG, has other dimensions, is not white where the input is fully
transparent, or is far from the reference (PSNR under 20 dB). "White" is judged on the
16 x 16 blocks (one 4:2:0 JPEG block each) that are fully transparent in the input: the
mean of the output's darkest channel must be at least 245 there. An image without such
a block (a small icon, where 4:2:0 chroma bleeds into every transparent pixel) is judged
on all its fully transparent pixels: there the output must be nearer to the white of the
reference than to the colour the input hides under alpha 0, which is what a tool that
drops alpha instead of compositing shows. The JPEG properties (baseline, 4:2:0, quality-75 tables,
standard Huffman tables, JFIF as the only metadata) are counted, not enforced: they say
how close a peer's flags bring it to ours.
"""
import math
import os
import struct
import sys

from PIL import Image, ImageChops, ImageStat

Image.MAX_IMAGE_PIXELS = None  # the 100-megapixel file is ours

HEADER = ['tool', 'subset', 'files', 'jpeg', 'size', 'baseline', '420', 'q75',
          'std_huffman', 'jfif_only', 'white', 'min_psnr', 'verdict', 'notes']

# JPEG standard (ITU T.81) Annex K: example quantisation tables, natural order ...
STD_LUMA_Q = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55,
              14, 13, 16, 24, 40, 57, 69, 56, 14, 17, 22, 29, 51, 87, 80, 62,
              18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
              49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
STD_CHROMA_Q = [17, 18, 24, 47] + [99] * 4 + [18, 21, 26, 66] + [99] * 4 + \
               [24, 26, 56] + [99] * 5 + [47, 66] + [99] * 6 + [99] * 32
# ... and the standard Huffman tables (code counts per length 1..16, then the symbols).
STD_HUFFMAN = {
    (0, 'luma'): (bytes([0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]), bytes(range(12))),
    (0, 'chroma'): (bytes([0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0]), bytes(range(12))),
    (1, 'luma'): (bytes([0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d]), bytes.fromhex(
        '01 02 03 00 04 11 05 12 21 31 41 06 13 51 61 07 22 71 14 32 81 91 a1 08'
        '23 42 b1 c1 15 52 d1 f0 24 33 62 72 82 09 0a 16 17 18 19 1a 25 26 27 28'
        '29 2a 34 35 36 37 38 39 3a 43 44 45 46 47 48 49 4a 53 54 55 56 57 58 59'
        '5a 63 64 65 66 67 68 69 6a 73 74 75 76 77 78 79 7a 83 84 85 86 87 88 89'
        '8a 92 93 94 95 96 97 98 99 9a a2 a3 a4 a5 a6 a7 a8 a9 aa b2 b3 b4 b5 b6'
        'b7 b8 b9 ba c2 c3 c4 c5 c6 c7 c8 c9 ca d2 d3 d4 d5 d6 d7 d8 d9 da e1 e2'
        'e3 e4 e5 e6 e7 e8 e9 ea f1 f2 f3 f4 f5 f6 f7 f8 f9 fa')),
    (1, 'chroma'): (bytes([0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77]), bytes.fromhex(
        '00 01 02 03 11 04 05 21 31 06 12 41 51 07 61 71 13 22 32 81 08 14 42 91'
        'a1 b1 c1 09 23 33 52 f0 15 62 72 d1 0a 16 24 34 e1 25 f1 17 18 19 1a 26'
        '27 28 29 2a 35 36 37 38 39 3a 43 44 45 46 47 48 49 4a 53 54 55 56 57 58'
        '59 5a 63 64 65 66 67 68 69 6a 73 74 75 76 77 78 79 7a 82 83 84 85 86 87'
        '88 89 8a 92 93 94 95 96 97 98 99 9a a2 a3 a4 a5 a6 a7 a8 a9 aa b2 b3 b4'
        'b5 b6 b7 b8 b9 ba c2 c3 c4 c5 c6 c7 c8 c9 ca d2 d3 d4 d5 d6 d7 d8 d9 da'
        'e2 e3 e4 e5 e6 e7 e8 e9 ea f2 f3 f4 f5 f6 f7 f8 f9 fa')),
}


def zigzag_order():
    order = sorted(((x, y) for x in range(8) for y in range(8)),
                   key=lambda p: (p[0] + p[1], p[1] if (p[0] + p[1]) % 2 else p[0]))
    return [y * 8 + x for x, y in order]


ZIGZAG = zigzag_order()
assert all(sum(bits) == len(vals) for bits, vals in STD_HUFFMAN.values())


def scaled_table(base, quality=75):
    scale = 5000 // quality if quality < 50 else 200 - quality * 2
    natural = [min(max((v * scale + 50) // 100, 1), 255) for v in base]
    return [natural[i] for i in ZIGZAG]


Q75 = {'luma': scaled_table(STD_LUMA_Q), 'chroma': scaled_table(STD_CHROMA_Q)}


def parse_jpeg(path):
    """Returns the markers before the first scan: SOF, DQT, DHT, APPn and COM."""
    with open(path, 'rb') as f:
        data = f.read()
    if data[:2] != b'\xff\xd8':
        raise ValueError('no SOI marker')
    pos = 2
    info = {'sof': None, 'dqt': {}, 'dht': [], 'app': [], 'com': 0, 'components': []}
    while pos + 4 <= len(data):
        if data[pos] != 0xff:
            raise ValueError(f'marker expected at {pos}')
        marker = data[pos + 1]
        if marker == 0xff:
            pos += 1
            continue
        (length,) = struct.unpack('>H', data[pos + 2:pos + 4])
        body = data[pos + 4:pos + 2 + length]
        if marker == 0xda:
            break
        if 0xc0 <= marker <= 0xcf and marker not in (0xc4, 0xc8, 0xcc):
            info['sof'] = marker - 0xc0
            precision, h, w, n = struct.unpack('>BHHB', body[:6])
            info['precision'] = precision
            info['components'] = [(body[6 + 3 * i], body[7 + 3 * i] >> 4, body[7 + 3 * i] & 15,
                                   body[8 + 3 * i]) for i in range(n)]
        elif marker == 0xdb:
            p = 0
            while p < len(body):
                pq, tq = body[p] >> 4, body[p] & 15
                size = 128 if pq else 64
                vals = body[p + 1:p + 1 + size]
                if pq:
                    vals = struct.unpack(f'>{64}H', vals)
                info['dqt'][tq] = list(vals)
                p += 1 + size
        elif marker == 0xc4:
            p = 0
            while p < len(body):
                tc, th = body[p] >> 4, body[p] & 15
                bits = body[p + 1:p + 17]
                count = sum(bits)
                info['dht'].append((tc, th, bytes(bits), bytes(body[p + 17:p + 17 + count])))
                p += 17 + count
        elif 0xe0 <= marker <= 0xef:
            ident = body.split(b'\0', 1)[0][:12].decode('latin-1', 'replace')
            info['app'].append(f'APP{marker - 0xe0}:{ident}')
        elif marker == 0xfe:
            info['com'] += 1
        pos += 2 + length
    return info


def jpeg_properties(info):
    comps = info['components']
    baseline = info['sof'] == 0 and info.get('precision') == 8
    sub420 = len(comps) == 3 and [(c[1], c[2]) for c in comps] == [(2, 2), (1, 1), (1, 1)]
    q75 = (len(comps) == 3 and info['dqt'].get(comps[0][3]) == Q75['luma']
           and all(info['dqt'].get(c[3]) == Q75['chroma'] for c in comps[1:]))
    std = bool(info['dht']) and all(
        (bits, vals) in (STD_HUFFMAN[(tc, 'luma')], STD_HUFFMAN[(tc, 'chroma')])
        for tc, _, bits, vals in info['dht'])
    jfif_only = info['app'] == ['APP0:JFIF'] and info['com'] == 0
    return baseline, sub420, q75, std, jfif_only


def reference(png):
    with Image.open(png) as im:
        rgba = im.convert('RGBA')
    white = Image.new('RGBA', rgba.size, (255, 255, 255, 255))
    ref = Image.alpha_composite(white, rgba).convert('RGB')
    alpha = rgba.getchannel('A')
    clear = alpha.point(lambda v: 255 if v == 0 else 0)
    if not clear.getbbox():
        return ref, None
    blocks = clear.reduce(16).point(lambda v: 255 if v == 255 else 0)
    if blocks.getbbox():
        return ref, ('blocks', blocks)
    return ref, ('pixels', clear, rgba.convert('RGB'))


def white_where_clear(out, ref, clear):
    """Returns (is white, what was measured) for the fully transparent parts."""
    if clear[0] == 'blocks':
        mean = ImageStat.Stat(darkest_channel(out).reduce(16), clear[1]).mean[0]
        return mean >= 245, f'{mean:.0f}, not white'
    _, mask, hidden = clear
    to_white = sum(ImageStat.Stat(ImageChops.difference(out, ref), mask).mean)
    to_hidden = sum(ImageStat.Stat(ImageChops.difference(out, hidden), mask).mean)
    return to_white <= to_hidden, f'nearer to the hidden colour than to white ({to_hidden:.0f} < {to_white:.0f})'


def psnr(a, b):
    stat = ImageStat.Stat(ImageChops.difference(a, b))
    mse = sum(r * r for r in stat.rms) / len(stat.rms)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def darkest_channel(img):
    r, g, b = img.split()
    return ImageChops.darker(ImageChops.darker(r, g), b)


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    subset, input_dir = sys.argv[1], sys.argv[2]
    tools = [arg.split('=', 1) for arg in sys.argv[3:]]
    inputs = sorted(f for f in os.listdir(input_dir)
                    if f.lower().endswith('.png') and not f.startswith('.'))
    keys = ['jpeg', 'size', 'baseline', '420', 'q75', 'std_huffman', 'jfif_only']
    stats = {t: dict({k: 0 for k in keys}, white=0, white_n=0, min_psnr=99.0, fails=[],
                     notes=set()) for t, _ in tools}
    for name in inputs:
        ref, clear = reference(os.path.join(input_dir, name))
        for tool, out_dir in tools:
            s = stats[tool]
            jpg = os.path.join(out_dir, name[:-4] + '.jpg')
            try:
                info = parse_jpeg(jpg)
                with Image.open(jpg) as im:
                    if im.format != 'JPEG':
                        raise ValueError(f'is {im.format}')
                    out = im.convert('RGB')
            except (OSError, ValueError) as e:
                s['fails'].append(f'{name}: {e}')
                continue
            s['jpeg'] += 1
            for key, ok in zip(keys[2:], jpeg_properties(info)):
                s[key] += ok
            extra = [a for a in info['app'] if a != 'APP0:JFIF'] + (['COM'] if info['com'] else [])
            if 'APP0:JFIF' not in info['app']:
                extra.append('no JFIF APP0')
            s['notes'].update(extra)
            if len(info['components']) != 3:
                s['notes'].add(f'{len(info["components"])} components')
            if out.size != ref.size:
                s['fails'].append(f'{name}: {out.size} instead of {ref.size}')
                continue
            s['size'] += 1
            p = psnr(ref, out)
            s['min_psnr'] = min(s['min_psnr'], p)
            if p < 20:
                s['fails'].append(f'{name}: PSNR {p:.1f} dB')
            if clear is not None:
                s['white_n'] += 1
                white, what = white_where_clear(out, ref, clear)
                if white:
                    s['white'] += 1
                else:
                    s['fails'].append(f'{name}: transparent parts come out {what}')
    for tool, _ in tools:
        s = stats[tool]
        n = len(inputs)
        row = [tool, subset, str(n)] + [f'{s[k]}/{n}' for k in keys] + [
            f'{s["white"]}/{s["white_n"]}', f'{s["min_psnr"]:.1f}',
            'FAIL' if s['fails'] else 'ok',
            '; '.join(sorted(s['notes']) + s['fails'][:3]) or '-']
        print('\t'.join(row))


if __name__ == '__main__':
    main()
