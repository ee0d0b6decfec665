// JPEG decoding through libjpeg-turbo, for JPEG files that carry a .png name.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the JPEG read from `file` (from its start) to RGB; grey
// images give equal R, G and B, CMYK and YCCK images the colours of their
// inverted CMYK values by the naive rule (no colour profile). Throws
// Conversion_failure naming `name`.
Canvas Decode_jpeg(std::FILE* file, const std::string& name);
