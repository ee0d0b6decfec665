// The rules every decoder gives its pixels by: samples scaled to 8 bits, and
// colour with alpha composited over opaque white.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conversion/raster.h"

// A sample from 0 to `max` scaled to 8 bits: the nearest integer to
// value × 255 / max. `Wide` holds value × 255 + max / 2.
template <typename Wide = std::uint32_t>
constexpr std::uint8_t To_8_bits(Wide value, Wide max) {
    return static_cast<std::uint8_t>((value * 255 + max / 2) / max);
}

// The value of one channel, `colour` with alpha `alpha`, over white: the
// nearest integer to (colour × alpha + 255 × (255 − alpha)) / 255.
constexpr std::uint8_t Over_white(std::uint32_t colour, std::uint32_t alpha) {
    return static_cast<std::uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
}

// The value of one channel of premultiplied colour with alpha `alpha` over
// white: colour + 255 − alpha, exact. A colour above its alpha, which a
// damaged file can hold, is white.
constexpr std::uint8_t Premultiplied_over_white(std::uint32_t colour, std::uint32_t alpha) {
    return static_cast<std::uint8_t>(colour > alpha ? 255 : colour + 255 - alpha);
}

// Composites `count` RGBA pixels over white where they lie: each pixel's
// first three bytes become its colour over white, and its fourth is left
// for the encoder to skip.
void Flatten_rgba_pixels(std::uint8_t* rgba, std::size_t count);

// The same for premultiplied RGBA pixels.
void Flatten_premultiplied_rgba_pixels(std::uint8_t* rgba, std::size_t count);

// One row of `width` pixels of 16-bit little-endian samples from 0 to `max`,
// RGB or RGBA (`channels`), straight or `premultiplied`, rounded to 8 bits
// and put onto white as packed RGB at the row's start: each pixel is written
// no further on than it was read.
void Deep_row_onto_white(std::uint8_t* row, std::uint32_t width, int channels, std::uint32_t max, bool premultiplied);

// The canvas of a packed RGBA image in `pixels`, composited where it lies.
Canvas Flatten_rgba(std::uint32_t width, std::uint32_t height, Pixels pixels);
