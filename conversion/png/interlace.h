// Adam7, the interlacing of ISO/IEC 15948: an image stored as seven passes,
// each a smaller image of every so many pixels of the whole.
#pragma once

#include <array>
#include <cstdint>

#include "conversion/png/chunks.h"

struct Pass {
    std::uint32_t x0 = 0, y0 = 0;  // the first pixel's place in the image
    std::uint32_t dx = 1, dy = 1;  // from one pixel or row to the next
    std::uint32_t width = 0, height = 0;  // 0 where the pass has no pixels
};

std::array<Pass, 7> Adam7_passes(std::uint32_t width, std::uint32_t height);

// The bytes that the image data of `image` inflate to: its rows with their
// filter bytes, pass after pass if it is interlaced.
std::uint64_t Filtered_bytes(const Png_image& image);
