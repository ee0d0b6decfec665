// Compositing over white: the exact rounding rule and the whole-raster pass.
#include <gtest/gtest.h>

#include "conversion/composite.h"

TEST(Composite, WorkedValues) {
    EXPECT_EQ(Over_white(0, 128), 127);
    EXPECT_EQ(Over_white(0, 127), 128);
    EXPECT_EQ(Over_white(100, 128), 177);
    EXPECT_EQ(Over_white(37, 255), 37);
    EXPECT_EQ(Over_white(0, 0), 255);
    EXPECT_EQ(Over_white(13, 0), 255);
}

TEST(Composite, IsTheNearestIntegerForEveryColourAndAlpha) {
    for (int c = 0; c < 256; ++c)
        for (int a = 0; a < 256; ++a) {
            // Nearest integer to n / 255, decided without division.
            const int n = c * a + 255 * (255 - a);
            const int got = Over_white(static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(a));
            ASSERT_LE(std::abs(2 * (255 * got - n)), 255) << "c=" << c << " a=" << a;
        }
}

TEST(Composite, WholeRasterMatchesThePixelRuleForEveryColourAndAlpha) {
    // 65536 pixels plus an odd tail: every colour at every alpha, in each
    // channel position, through the vector path and the scalar tail alike.
    Rgba_raster image;
    image.width = 65536 + 7;
    image.height = 1;
    image.pixels = Allocate_pixels(size_t{image.width} * 4);
    for (std::uint32_t i = 0; i < image.width; ++i) {
        const auto c = static_cast<std::uint8_t>(i);
        std::uint8_t* px = image.pixels.get() + 4 * i;
        px[0] = c;
        px[1] = static_cast<std::uint8_t>(255 - c);
        px[2] = static_cast<std::uint8_t>(c * 7);
        px[3] = static_cast<std::uint8_t>(i >> 8);
    }
    const Rgb_raster bg = Composite_onto_white(image);
    ASSERT_EQ(bg.width, image.width);
    ASSERT_EQ(bg.height, 1u);
    for (std::uint32_t i = 0; i < image.width; ++i)
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(bg.pixels[3 * i + c], Over_white(image.pixels[4 * i + c], image.pixels[4 * i + 3]))
                << "pixel " << i << " channel " << c;
}
