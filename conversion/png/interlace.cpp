/*
 * Works out the size and place of the seven passes, and from them how many bytes the rows and
 * their filter bytes fill.
 */
#include "conversion/png/interlace.h"

std::array<Pass, 7> Adam7_passes(std::uint32_t width, std::uint32_t height) {
    static constexpr std::uint32_t starts[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::array<Pass, 7> passes;
    for (int p = 0; p < 7; ++p) {
        Pass& pass = passes[p];
        pass.x0 = starts[p][0];
        pass.y0 = starts[p][1];
        pass.dx = starts[p][2];
        pass.dy = starts[p][3];
        // Rounded up, so a width of 5 gives the second pass (5 - 4 + 7) / 8 = 1 pixel; the test
        // keeps the unsigned subtraction from wrapping.
        pass.width = width > pass.x0 ? (width - pass.x0 + pass.dx - 1) / pass.dx : 0;
        pass.height = height > pass.y0 ? (height - pass.y0 + pass.dy - 1) / pass.dy : 0;
        // Without this, Filtered_bytes would count a filter byte for each row of a pass without
        // columns.
        if (pass.width == 0) pass.height = 0;
        if (pass.height == 0) pass.width = 0;
    }
    return passes;
}

std::uint64_t Filtered_bytes(const Png_image& image) {
    if (!image.interlaced) return std::uint64_t{image.height} * (image.row_bytes + 1);
    std::uint64_t bytes = 0;
    for (const Pass& pass : Adam7_passes(image.width, image.height))
        bytes += std::uint64_t{pass.height} * (Row_bytes(image, pass.width) + 1);
    return bytes;
}
