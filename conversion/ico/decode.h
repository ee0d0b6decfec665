// ICO and CUR decoding: the largest image of the icon, a PNG through the PNG
// decoder or a bitmap through the BMP decoder's icon reading.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the ICO or CUR read from `file` (from its start) onto white: of
// its images, the one with the most pixels as its directory gives them, of
// those the one with the most bits a pixel, of those the first. Throws
// Conversion_failure naming `name`.
Canvas Decode_ico(std::FILE* file, const std::string& name);
