// The two pixel buffers of one conversion.
#pragma once

#include <cstdint>
#include <memory>

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom, no padding.
struct Rgba_raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<std::uint8_t[]> pixels;
};

// 8-bit RGB, rows top to bottom, no padding.
struct Rgb_raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::unique_ptr<std::uint8_t[]> pixels;
};
