// Turning a PNG's unfiltered rows into the canvas, flattened onto white, one
// row at a time while it is in cache.
#pragma once

#include <cstdint>

#include "conversion/png/chunks.h"

// How an image's rows become the canvas, with the image's colours over white
// worked out once.
struct Row_conversion {
    // Each canvas row is made within its own unfiltered row, which is at
    // least as long, so the canvas keeps the rows' layout with the filter
    // bytes between them. Otherwise the canvas rows are packed, 3 bytes a
    // pixel, and each is made front to back from a row that lies further on
    // in the same buffer.
    bool in_place = false;
    // 8-bit RGB without a key: the unfiltered rows are the canvas as they are.
    bool changes_nothing = false;
    int pixel_bytes = 3;
    // Each palette entry over white, or for grey of up to 8 bits, each
    // sample value's grey over white.
    std::uint8_t palette[256][3] = {};
};

Row_conversion Plan_row_conversion(const Png_image& image);

// Makes the canvas row of `width` pixels at `out` from the unfiltered row at
// `in`. With `in_place`, `out` is `in`; otherwise `out` lies before `in`, at
// least as far before the row's end as the canvas row is long.
void Convert_row(const Png_image& image, const Row_conversion& conversion, const std::uint8_t* in,
                 std::uint8_t* out, std::uint32_t width);
