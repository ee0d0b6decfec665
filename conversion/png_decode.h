// PNG decoding through libpng's classic API, with only the transforms that
// give straight 8-bit RGBA samples as stored: no gamma, sBIT or colour
// management.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the PNG read from `file`, whose first eight bytes (the signature)
// have already been read. Throws Conversion_failure naming `name`.
Rgba_raster Decode_png(std::FILE* file, const std::string& name);
