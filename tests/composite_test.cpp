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

TEST(Composite, WholeRasterMatchesThePixelRule) {
    Rgba_raster image;
    image.width = 3;
    image.height = 2;
    const std::uint8_t pixels[] = {0, 0, 0, 128,   255, 0, 0, 0,   10, 20, 30, 255,
                                   100, 100, 100, 128,   1, 2, 3, 1,   250, 128, 7, 200};
    image.pixels = std::make_unique<std::uint8_t[]>(sizeof pixels);
    std::copy(std::begin(pixels), std::end(pixels), image.pixels.get());
    const Rgb_raster bg = Composite_onto_white(image);
    ASSERT_EQ(bg.width, 3u);
    ASSERT_EQ(bg.height, 2u);
    for (size_t i = 0; i < 6; ++i)
        for (size_t c = 0; c < 3; ++c)
            EXPECT_EQ(bg.pixels[3 * i + c], Over_white(pixels[4 * i + c], pixels[4 * i + 3]))
                << "pixel " << i << " channel " << c;
}
