// Compositing straight-alpha RGBA over opaque white.
#pragma once

#include <cstdint>

#include "conversion/raster.h"

// The value of one channel, `colour` with alpha `alpha`, over white: the
// nearest integer to (colour × alpha + 255 × (255 − alpha)) / 255.
constexpr std::uint8_t Over_white(std::uint32_t colour, std::uint32_t alpha) {
    return static_cast<std::uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Creates `bg`, a white canvas of the image's size, and composites the image
// over it through the image's own alpha.
Rgb_raster Composite_onto_white(const Rgba_raster& image);
