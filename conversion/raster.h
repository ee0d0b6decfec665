// The two pixel buffers of one conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Releases a buffer from Allocate_pixels; it knows the buffer's size.
struct Pixels_release {
    std::size_t bytes = 0;
    void operator()(std::uint8_t* pixels) const;
};

using Pixels = std::unique_ptr<std::uint8_t[], Pixels_release>;

// An uninitialised buffer of `bytes` bytes; throws std::bad_alloc.
Pixels Allocate_pixels(std::size_t bytes);

// Gives back what the system can take of `pixels` beyond its first `bytes`.
void Shrink_pixels(Pixels& pixels, std::size_t bytes);

// Straight (not premultiplied) 8-bit RGBA, rows top to bottom, no padding.
struct Rgba_raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Pixels pixels;
};

// 8-bit RGB, rows top to bottom, no padding.
struct Rgb_raster {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Pixels pixels;
};
