// Decoding an image file of any supported format, told apart by content.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Reads the image in `file` (PNG, JPEG, WebP or GIF, recognised by its
// signature) into the canvas, flattened onto white. Throws Conversion_failure
// naming `name`.
Canvas Decode_image(std::FILE* file, const std::string& name);
