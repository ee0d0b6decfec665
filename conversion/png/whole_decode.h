// PNG decoding without libpng: the file's chunks read whole (chunks.h), the
// image data joined and inflated in one call (inflate.h), then each row
// unfiltered (unfilter.h) and made into the canvas (rows.h) while it is in
// cache. It takes non-interlaced images of every colour type and depth whose
// file and rows fit in the conversion's memory, and leaves to libpng, which
// streams, the others and whatever libpng decides in ways of its own.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

struct Whole_png {
    enum Outcome {
        decoded,    // `bg` holds the image
        not_taken,  // a file this decoder leaves to libpng
        damaged,    // a fault libpng refuses too, in its own words
        // Image data whose Adler-32 checksum is wrong, and nothing else.
        // libpng may skip the rest of the image data once it has every row,
        // so the file is refused even where libpng takes it.
        checksum_wrong,
    };
    Outcome outcome = not_taken;
    Canvas bg;
};

// Decodes the PNG read from `file`, whose signature has been read. Unless the
// image is decoded, leaves `file` just after the signature again. Throws
// Conversion_failure naming `name` if the file cannot be read.
Whole_png Decode_whole_png(std::FILE* file, const std::string& name);
