// TIFF decoding through libtiff, for TIFF files that carry a .png name.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the first image (IFD 0) of the TIFF or BigTIFF read from `file`
// onto white, in the order its rows are stored: its Orientation tag is not
// applied, as no orientation is applied to any format. No colour profile is
// applied. Throws Conversion_failure naming `name`.
Canvas Decode_tiff(std::FILE* file, const std::string& name);
