// Compositing over white: the exact rounding rule and the in-place pass.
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

TEST(Composite, InPlacePassMatchesThePixelRuleForEveryColourAndAlpha) {
    // 65536 pixels plus an odd tail: every colour at every alpha, in each
    // channel position, through the vector path and the scalar tail alike.
    constexpr std::uint32_t width = 65536 + 7;
    Pixels pixels = Allocate_pixels(size_t{width} * 4);
    const auto source = [](std::uint32_t i, int channel) {
        const auto c = static_cast<std::uint8_t>(i);
        const std::uint8_t rgba[4] = {c, static_cast<std::uint8_t>(255 - c), static_cast<std::uint8_t>(c * 7),
                                      static_cast<std::uint8_t>(i >> 8)};
        return rgba[channel];
    };
    for (std::uint32_t i = 0; i < width; ++i)
        for (int c = 0; c < 4; ++c) pixels[4 * i + c] = source(i, c);
    const Canvas bg = Flatten_rgba(width, 1, std::move(pixels));
    ASSERT_EQ(bg.width, width);
    ASSERT_EQ(bg.height, 1u);
    ASSERT_EQ(bg.pixel_bytes, 4);
    for (std::uint32_t i = 0; i < width; ++i)
        for (int c = 0; c < 3; ++c)
            ASSERT_EQ(bg.Row(0)[4 * i + c], Over_white(source(i, c), source(i, 3)))
                << "pixel " << i << " channel " << c;
}
