// Inflating a PNG's joined image data in one call with libdeflate.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conversion/png/chunks.h"

enum class Inflate_result {
    done,            // exactly `size` bytes, the stream whole and its checksum right
    not_taken,       // data that libpng decides in ways of its own
    checksum_wrong,  // a whole stream whose Adler-32 alone is wrong
};

// Whether the zlib header at `data` is one the whole-buffer decoder takes
// for `inflated` bytes of rows: a stream whose declared window is smaller
// than those is libpng's, which decides it as zlib does.
Chunk_verdict Check_zlib_header(const std::uint8_t* data, std::size_t length, std::uint64_t inflated);

// Inflates the zlib stream of `length` bytes at `data` into exactly `size`
// bytes at `out`.
Inflate_result Inflate_image_data(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                                  std::size_t size);
