// PNG decoding to the canvas, from the samples as stored: no gamma, sBIT or
// colour management. Most files go to the whole-buffer decoder
// (png/whole_decode.h); libpng's classic API decodes the others.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the PNG read from `file`, whose first eight bytes (the signature)
// have already been read. Throws Conversion_failure naming `name`.
Canvas Decode_png(std::FILE* file, const std::string& name);

// The same with libpng alone: the reference for the whole-buffer decoder.
Canvas Decode_png_with_libpng(std::FILE* file, const std::string& name);
