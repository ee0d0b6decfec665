// JPEG 2000 decoding through OpenJPEG, for JP2 files and bare codestreams
// that carry a .png name.
#pragma once

#include <cstdio>
#include <string>

#include "conversion/raster.h"

// Decodes the JPEG 2000 image read from `file` (from its start), a JP2 file
// or, where `codestream` is set, a bare J2K codestream, onto white: grey or
// RGB, with alpha where the file declares it, at full resolution and with
// all its layers. sYCC becomes RGB and subsampled components come to the
// image's size as OpenJPEG's opj_decompress makes them; no colour profile is
// applied. Throws Conversion_failure naming `name`.
Canvas Decode_jpeg2000(std::FILE* file, const std::string& name, bool codestream);
