/*
 * Reads sample images and files of expected RGBA pixels, and checks a decoded canvas against the
 * latter. Expect_same_pixels packs the canvas with Canvas_rgb, blends each expected pixel over
 * white with Over_white, and reports what differs as test failures.
 */
#include "tests/support/format_samples.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "conversion/composite.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/files.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path Samples_folder() { return Path_of(WHITEMATTE_FORMAT_SAMPLES_DIR); }

Pixels_of Read_rgba(const fs::path& path) {
    const Bytes bytes = Read_bytes(path);
    Pixels_of pixels;
    // A file too short for its two sizes gives 0 x 0 and no pixels.
    if (bytes.size() < 8) return pixels;
    // Little-endian: the bytes 2c 01 00 00 give 44 + 256 = 300.
    pixels.width = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | std::uint32_t{bytes[3]} << 24;
    pixels.height = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | std::uint32_t{bytes[7]} << 24;
    pixels.rgba.assign(bytes.begin() + 8, bytes.end());
    return pixels;
}

Bytes Sample(const std::string& stem) { return Read_bytes(Samples_folder() / (stem + ".png")); }

void Expect_same_pixels(const Canvas& got, const Pixels_of& expected, int tolerance) {
    // A failed assertion returns from this function, so the loop can use one width and height for
    // both images.
    ASSERT_EQ(got.width, expected.width);
    ASSERT_EQ(got.height, expected.height);
    const Bytes rgb = Canvas_rgb(got);
    size_t differences = 0;
    for (size_t p = 0; p < size_t{got.width} * got.height; ++p) {
        const std::uint8_t* a = rgb.data() + 3 * p;
        const std::uint8_t* b = expected.rgba.data() + 4 * p;
        const std::uint8_t over_white[3] = {Over_white(b[0], b[3]), Over_white(b[1], b[3]), Over_white(b[2], b[3])};
        const auto close = [tolerance](std::uint8_t x, std::uint8_t y) { return std::abs(x - y) <= tolerance; };
        // Every differing pixel is counted, but only the first five are printed.
        if (!std::equal(a, a + 3, over_white, close) && differences++ < 5)
            ADD_FAILURE() << "pixel " << p % got.width << "," << p / got.width << ": got " << int(a[0]) << " "
                          << int(a[1]) << " " << int(a[2]) << ", expected " << int(b[0]) << " " << int(b[1]) << " "
                          << int(b[2]) << " at alpha " << int(b[3]) << " over white";
    }
    EXPECT_EQ(differences, 0u);
}

