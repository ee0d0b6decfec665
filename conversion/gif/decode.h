// GIF decoding, for GIF files that carry a .png name: giflib reads the
// file's header and blocks, the image data are decoded by conversion/gif/lzw.h.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the first image of the GIF read from `file` (from its start) onto
// its logical screen, which gives the canvas's size; a side of the screen
// that is 0 is the image's extent from the screen's edge. The screen around
// the image, and the image's transparent index, are white; the part of the
// image outside the screen is clipped off, and not decoded. Nothing after
// the first image is read. Throws Conversion_failure naming `name`.
Canvas Decode_gif(std::FILE* file, const std::string& name);
