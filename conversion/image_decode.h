// Decoding an image file of either supported format, told apart by content.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Reads the image in `file` (PNG or JPEG, recognised by its signature) into
// 8-bit RGBA. Throws Conversion_failure naming `name`.
Rgba_raster Decode_image(std::FILE* file, const std::string& name);
