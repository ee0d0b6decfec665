#!/usr/bin/env python3
"""Reads the PNG and WebP headers of the benchmark corpus (standard library only).

  pngcorpus.py verify CORPUS [quick]   check that every subset holds what it should
  pngcorpus.py describe CORPUS         one TSV line per subset: subset files megapixels bytes
  pngcorpus.py table CORPUS            a readable summary of the corpus
"""
import os
import struct
import sys
import zlib

COLOUR_TYPES = {0: 'grey', 2: 'RGB', 3: 'palette', 4: 'grey+alpha', 6: 'RGBA'}


def webp_info(path, data):
    """The canvas size and kind of a WebP file, from its chunks."""
    pos, chunks = 12, {}
    while pos + 8 <= len(data):
        (length,) = struct.unpack('<I', data[pos + 4:pos + 8])
        chunks.setdefault(data[pos:pos + 4], data[pos + 8:pos + 8 + length])
        pos += 8 + length + (length & 1)
    if b'VP8X' in chunks:
        body = chunks[b'VP8X']
        w, h = 1 + int.from_bytes(body[4:7], 'little'), 1 + int.from_bytes(body[7:10], 'little')
        alpha = bool(body[0] & 0x10)
    elif b'VP8L' in chunks:
        bits = int.from_bytes(chunks[b'VP8L'][1:5], 'little')
        w, h, alpha = (bits & 0x3fff) + 1, (bits >> 14 & 0x3fff) + 1, bool(bits >> 28 & 1)
    elif b'VP8 ' in chunks:
        body = chunks[b'VP8 ']
        w, h, alpha = (int.from_bytes(body[6:8], 'little') & 0x3fff,
                       int.from_bytes(body[8:10], 'little') & 0x3fff, False)
    else:
        raise ValueError(f'{path}: a WebP file without an image')
    kind = 'WebP lossless' if b'VP8L' in chunks else 'WebP lossy'
    return {'format': kind, 'width': w, 'height': h, 'depth': 8, 'ctype': 6 if alpha else 2,
            'interlace': 0, 'chunks': [], 'bytes': len(data)}


def png_info(path):
    with open(path, 'rb') as f:
        data = f.read()
    if data[:4] == b'RIFF' and data[8:12] == b'WEBP':
        return webp_info(path, data)
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError(f'{path}: not a PNG')
    pos, chunks, info = 8, [], {}
    while pos + 12 <= len(data):
        (length,) = struct.unpack('>I', data[pos:pos + 4])
        kind = data[pos + 4:pos + 8].decode('latin-1')
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(data[pos + 4:pos + 8 + length]) != crc:
            raise ValueError(f'{path}: bad CRC in {kind}')
        chunks.append(kind)
        if kind == 'IHDR':
            w, h, depth, ctype, _, _, interlace = struct.unpack('>IIBBBBB', body)
            info.update(width=w, height=h, depth=depth, ctype=ctype, interlace=interlace)
        pos += 12 + length
        if kind == 'IEND':
            break
    info['chunks'] = chunks
    info['bytes'] = len(data)
    info['format'] = 'PNG'
    return info


def subsets(corpus):
    for name in sorted(os.listdir(corpus)):
        d = os.path.join(corpus, name)
        if os.path.isdir(d):
            files = sorted(f for f in os.listdir(d) if f.lower().endswith('.png'))
            yield name, [(f, png_info(os.path.join(d, f))) for f in files]


def expectations(subset, info, quick):
    """Yields a message for each way the file differs from its subset's kind."""
    mp = info['width'] * info['height'] / 1e6
    ct, depth = info['ctype'], info['depth']
    if 'tIME' in info['chunks']:
        yield 'has a tIME chunk (not reproducible)'
    if subset == 'webp':
        if not info['format'].startswith('WebP'):
            yield 'not a WebP file'
        return
    if info['format'] != 'PNG':
        yield 'not a PNG file'
    if subset == 'photo-rgb':
        if (ct, depth) != (2, 8):
            yield 'not 8-bit RGB'
        if not quick and not 1.9 <= mp <= 24.5:
            yield f'{mp:.1f} MP is outside 2..24'
    elif subset == 'photo-rgba':
        if (ct, depth) != (6, 8):
            yield 'not 8-bit RGBA'
        if not quick and not 1.9 <= mp <= 24.5:
            yield f'{mp:.1f} MP is outside 2..24'
    elif subset == 'screenshot':
        if ct not in (2, 6) or depth != 8:
            yield 'not 8-bit RGB or RGBA'
    elif subset == 'icon':
        if (ct, depth) != (6, 8):
            yield 'not 8-bit RGBA'
        if max(info['width'], info['height']) > 512:
            yield 'larger than 512 px'
    elif subset == 'palette':
        if ct != 3 or 'tRNS' not in info['chunks']:
            yield 'not a palette PNG with tRNS'
    elif subset == 'rgba16':
        if (ct, depth) != (6, 16):
            yield 'not 16-bit RGBA'
    elif subset == 'interlaced':
        if info['interlace'] != 1:
            yield 'not interlaced'
    elif subset == 'huge':
        if ct != 6:
            yield 'not RGBA'
        if not quick and mp < 99:
            yield f'only {mp:.1f} MP'
    else:
        yield f'unknown subset {subset}'


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    cmd, corpus = sys.argv[1], sys.argv[2]
    quick = len(sys.argv) > 3 and sys.argv[3] == 'quick'
    if cmd == 'verify':
        bad = 0
        seen = set()
        for subset, files in subsets(corpus):
            if not files:
                print(f'{subset}: no files', file=sys.stderr)
                bad += 1
            seen.add(subset)
            for name, info in files:
                for msg in expectations(subset, info, quick):
                    print(f'{subset}/{name}: {msg}', file=sys.stderr)
                    bad += 1
        sys.exit(1 if bad else 0)
    elif cmd == 'describe':
        for subset, files in subsets(corpus):
            mp = sum(i['width'] * i['height'] for _, i in files) / 1e6
            size = sum(i['bytes'] for _, i in files)
            print(f'{subset}\t{len(files)}\t{mp:.3f}\t{size}')
    elif cmd == 'table':
        print(f'{"subset":<12} {"files":>5} {"MP":>8} {"MB":>8}  kinds')
        total = [0, 0.0, 0]
        for subset, files in subsets(corpus):
            mp = sum(i['width'] * i['height'] for _, i in files) / 1e6
            size = sum(i['bytes'] for _, i in files)
            kinds = {}
            for _, i in files:
                k = f'{i["depth"]}-bit {COLOUR_TYPES.get(i["ctype"], "?")}'
                if i['format'] != 'PNG':
                    k = f'{i["format"]} {COLOUR_TYPES.get(i["ctype"], "?")}'
                if 'tRNS' in i['chunks']:
                    k += '+tRNS'
                if i['interlace']:
                    k += ' Adam7'
                kinds[k] = kinds.get(k, 0) + 1
            sizes = [i['width'] * i['height'] for _, i in files]
            span = f'{min(sizes) / 1e6:.3g}..{max(sizes) / 1e6:.3g} MP' if sizes else ''
            desc = ', '.join(f'{n} {k}' for k, n in sorted(kinds.items()))
            print(f'{subset:<12} {len(files):>5} {mp:>8.1f} {size / 1e6:>8.1f}  {desc}; {span}')
            total[0] += len(files)
            total[1] += mp
            total[2] += size
        print(f'{"all":<12} {total[0]:>5} {total[1]:>8.1f} {total[2] / 1e6:>8.1f}')
    else:
        sys.exit(__doc__)


if __name__ == '__main__':
    main()
