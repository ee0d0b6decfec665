// The RLE8 and RLE4 compression of BMP images.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Decodes the RLE stream at the file's position into `canvas`, packed RGB
// rows top to bottom, `width` × `height`, the stream's rows from the bottom.
// Indices are looked up in `palette`, 256 RGB entries. Pixels the stream
// skips (by a delta or an early end of line or bitmap) take the palette's
// first colour, as Pillow gives them. Throws Conversion_failure naming
// `name` if the stream ends before the bitmap does.
void Decode_rle(std::FILE* file, const std::string& name, std::uint32_t width, std::uint32_t height, bool rle4,
                const std::uint8_t* palette, std::uint8_t* canvas);
