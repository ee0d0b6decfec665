// The scan budget of JPEG files applied to the JPEG data of a TIFF's strip
// or tile, before libtiff decodes it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Walks the markers of the JPEG stream of `size` bytes at `offset` in
// `file` (a strip or tile of a JPEG-compressed TIFF) without decoding it,
// and returns an empty text if its scans are within the work that JPEG
// files are allowed, or else what is wrong, for the user. Streams it cannot
// follow are left to libjpeg to refuse. Sets `read_failed` if the file
// cannot be read.
std::string Jpeg_scan_problem(std::FILE* file, std::uint64_t offset, std::uint64_t size, bool& read_failed);
