// JPEG XL decoding through libjxl, for JPEG XL files that carry a .png name.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the JPEG XL image read from `file` (from its start), a bare
// codestream or its ISO BMFF container, onto white: the first frame of an
// animation, composed as libjxl composes it; grey or RGB, with its alpha;
// samples of more than 8 bits, or floating-point ones, as libjxl gives them
// at 16 bits, rounded to 8. No colour profile and no orientation is applied.
// Throws Conversion_failure naming `name`.
Canvas Decode_jxl(std::FILE* file, const std::string& name);
