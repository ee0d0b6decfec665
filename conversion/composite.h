// Compositing straight-alpha RGBA over opaque white.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conversion/raster.h"

// The value of one channel, `colour` with alpha `alpha`, over white: the
// nearest integer to (colour × alpha + 255 × (255 − alpha)) / 255.
constexpr std::uint8_t Over_white(std::uint32_t colour, std::uint32_t alpha) {
    return static_cast<std::uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
}

// Composites `count` RGBA pixels over white where they lie: each pixel's
// first three bytes become its colour over white, and its fourth is left
// for the encoder to skip.
void Flatten_rgba_pixels(std::uint8_t* rgba, std::size_t count);

// The canvas of a packed RGBA image in `pixels`, composited where it lies.
Canvas Flatten_rgba(std::uint32_t width, std::uint32_t height, Pixels pixels);
