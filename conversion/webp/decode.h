// WebP decoding through libwebp, for WebP files that carry a .png name.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the WebP read from `file` (from its start) onto white: a still
// image as it is, an animation as its first frame placed on its canvas
// (white where the frame does not cover it). No colour profile
// is applied. Throws Conversion_failure naming `name`.
Canvas Decode_webp(std::FILE* file, const std::string& name);
