// Baseline JPEG encoding through libjpeg-turbo with fixed settings: quality
// 75, 4:2:0, accurate integer DCT, standard Huffman tables, JFIF only.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Encodes `bg` to `file`, reading its rows where they lie. Throws Conversion_failure naming `name` (the
// destination) if the encoder or a write fails.
void Encode_jpeg(const Canvas& bg, std::FILE* file, const std::string& name);
