// The pixel buffer of one conversion, and the canvas it becomes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// Releases a buffer from Allocate_pixels, which knows the buffer's size, or
// from Library_pixels, a library's own image that holds the buffer.
struct Pixels_release {
    std::size_t bytes = 0;
    void (*release_owner)(void* owner) = nullptr;
    void* owner = nullptr;
    void operator()(std::uint8_t* pixels) const;
};

using Pixels = std::unique_ptr<std::uint8_t[], Pixels_release>;

// An uninitialised buffer of `bytes` bytes; throws std::bad_alloc.
Pixels Allocate_pixels(std::size_t bytes);

// The pixels of `owner`, a library's decoded image, read where the library
// put them; `release_owner` frees that image with them.
Pixels Library_pixels(std::uint8_t* pixels, void* owner, void (*release_owner)(void* owner));

// Gives back what the system can take of `pixels` beyond its first `bytes`.
void Shrink_pixels(Pixels& pixels, std::size_t bytes);

// `bg`, the image flattened onto white: opaque 8-bit RGB rows, top to bottom.
// Each decoder makes it where its pixels already lie, so rows may sit apart
// (a PNG's filter bytes between them) and a pixel may carry a fourth byte,
// left from its alpha, that the encoder skips.
struct Canvas {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Pixels pixels;
    std::size_t first = 0;   // where row 0 starts in `pixels`
    std::size_t stride = 0;  // from one row's start to the next's
    int pixel_bytes = 3;     // 3 (RGB) or 4 (RGB and an unused byte)

    std::uint8_t* Row(std::uint32_t y) const { return pixels.get() + first + y * stride; }
};

// A canvas of packed rows in `pixels`, `pixel_bytes` a pixel.
Canvas Packed_canvas(std::uint32_t width, std::uint32_t height, Pixels pixels, int pixel_bytes);
