// AVIF and HEIC decoding through libheif (AV1 by dav1d, HEVC by libde265).
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the primary image of the HEIF file read from `file` (AVIF or
// HEIC, which `format` names for messages) onto white, with its alpha if it
// has any. Colour is converted to RGB by libheif with the matrix the file
// declares; no colour profile, rotation or mirroring is applied. Samples of
// 10 or 12 bits are rounded to 8. Throws Conversion_failure naming `name`.
Canvas Decode_heif(std::FILE* file, const std::string& name, const std::string& format);
