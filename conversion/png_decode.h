// PNG decoding to straight 8-bit RGBA samples as stored: no gamma, sBIT or
// colour management. Most files go to the whole-buffer decoder
// (png_whole_decode.h); libpng's classic API decodes the others.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the PNG read from `file`, whose first eight bytes (the signature)
// have already been read. Throws Conversion_failure naming `name`.
Rgba_raster Decode_png(std::FILE* file, const std::string& name);

// The same with libpng alone: the reference for the whole-buffer decoder.
Rgba_raster Decode_png_with_libpng(std::FILE* file, const std::string& name);
