#!/usr/bin/env python3
"""The Pillow peer of the benchmark: converts every *.png of the current folder
(case-insensitive, not dotfiles) into <stem>.jpg, composited over opaque white,
JPEG quality 75, 4:2:0, no Huffman optimisation. One process for the whole folder."""
import os

from PIL import Image


def main():
    names = sorted(n for n in os.listdir('.')
                   if n.lower().endswith('.png') and not n.startswith('.'))
    for name in names:
        with Image.open(name) as im:
            rgba = im.convert('RGBA')
        white = Image.new('RGBA', rgba.size, (255, 255, 255, 255))
        out = Image.alpha_composite(white, rgba).convert('RGB')
        out.save(name[:-4] + '.jpg', 'JPEG', quality=75, subsampling=2,
                 optimize=False, progressive=False)


if __name__ == '__main__':
    main()
