// GIF decoding through giflib, for GIF files that carry a .png name.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the first image of the GIF read from `file` (from its start) onto
// its logical screen, which gives the canvas's size: the screen around the
// image, and the image's transparent index, are white; the part of the
// image outside the screen is clipped off. The rest of the file is checked
// up to its trailer but not drawn. Throws Conversion_failure naming `name`.
Canvas Decode_gif(std::FILE* file, const std::string& name);
