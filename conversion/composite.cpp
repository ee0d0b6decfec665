#include "conversion/composite.h"

#include <cstddef>
#include <memory>

Rgb_raster Composite_onto_white(const Rgba_raster& image) {
    Rgb_raster bg;
    bg.width = image.width;
    bg.height = image.height;
    const size_t pixels = size_t{image.width} * image.height;
    // Every canvas pixel is written below, and a pixel of alpha 0 comes out
    // white, so filling the canvas with white first would only cost time.
    bg.pixels = std::make_unique_for_overwrite<std::uint8_t[]>(pixels * 3);
    const std::uint8_t* source = image.pixels.get();
    std::uint8_t* canvas = bg.pixels.get();
    for (size_t i = 0; i < pixels; ++i) {
        const std::uint32_t alpha = source[4 * i + 3];
        canvas[3 * i + 0] = Over_white(source[4 * i + 0], alpha);
        canvas[3 * i + 1] = Over_white(source[4 * i + 1], alpha);
        canvas[3 * i + 2] = Over_white(source[4 * i + 2], alpha);
    }
    return bg;
}
