// BMP decoding, our own: every header from OS/2's 12 bytes to BITMAPV5HEADER,
// 1- to 32-bit pixels, palettes, colour masks and RLE. No colour profile or
// colour space of a V4 or V5 header is applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the BMP read from `file` (from its start) onto white. Throws
// Conversion_failure naming `name`.
Canvas Decode_bmp(std::FILE* file, const std::string& name);

// Decodes the bitmap of an icon or cursor image: a BMP without its file
// header at `offset` in `file`, twice its height high, its colours followed
// by a 1-bit mask whose set bits are transparent. A 32-bit image with any
// alpha other than 0 takes its alpha from its pixels instead of the mask.
Canvas Decode_icon_bitmap(std::FILE* file, const std::string& name, std::uint64_t offset);

// The bits a pixel of the icon bitmap whose first `length` bytes are at
// `start`, or 0 if they do not hold its header's depth; for choosing among an
// icon's images.
int Icon_bitmap_depth(const std::uint8_t* start, std::size_t length);
