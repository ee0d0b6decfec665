// The JPEG written: its markers and tables read back from the file, and the
// same bytes as libjpeg-turbo's own cjpeg for the same pixels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "tests/support/files.h"
#include "tests/support/jpeg_reader.h"
#include "tests/support/png_writer.h"

namespace {

// An RGBA image of noise and every kind of alpha, with odd sides, plus a text
// chunk and an ICC profile chunk that must not reach the JPEG.
Png_fixture Test_image() {
    Png_fixture fixture;
    fixture.width = 37;
    fixture.height = 29;
    std::mt19937 random(7);
    for (size_t i = 0; i < size_t{fixture.width} * fixture.height * 4; ++i)
        fixture.samples.push_back(static_cast<std::uint16_t>(random() % 256));
    fixture.text = {"a comment that must not be copied"};
    return fixture;
}

std::vector<std::uint8_t> With_icc_chunk(std::vector<std::uint8_t> png) {
    const auto chunk = Chunk("iCCP", {'x', 0, 0, 0x78, 0x9c, 1, 2, 3});
    png.insert(png.begin() + 8 + 25, chunk.begin(), chunk.end());
    return png;
}

// Converts `png` in a scratch folder and returns the JPEG's bytes.
std::vector<std::uint8_t> Convert(const std::vector<std::uint8_t>& png, Scratch_folder& folder) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path);
    Write_bytes("in.png", png);
    Flattenonto_white("in.png", "out.jpg");
    std::filesystem::current_path(previous);
    return Read_bytes(folder.path / "out.jpg");
}

// T.81 Annex K tables K.1 and K.2, in natural (row by row) order.
constexpr int luminance[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                               14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                               18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr int chrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                 24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
// Zig-zag position k holds natural index zigzag[k].
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                            12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                            35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                            58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

std::vector<std::uint8_t> Quality_75(const int (&table)[64]) {
    std::vector<std::uint8_t> out;
    for (int k = 0; k < 64; ++k) out.push_back(static_cast<std::uint8_t>((table[zigzag[k]] * 50 + 50) / 100));
    return out;
}

}  // namespace

TEST(Encode, WritesBaselineJfifWithStandardTablesAndNothingElse) {
    Scratch_folder folder;
    const std::vector<std::uint8_t> jpeg = Convert(With_icc_chunk(Write_png(Test_image())), folder);
    const std::vector<Jpeg_segment> segments = Jpeg_segments(jpeg);
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.back().marker, 0xd9) << "the file does not end with EOI";

    // JFIF 1.01, no density unit, 1:1, no thumbnail.
    EXPECT_EQ(segments[0].marker, 0xe0);
    EXPECT_EQ(segments[0].data, (std::vector<std::uint8_t>{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));

    std::vector<std::vector<std::uint8_t>> quant_tables(2);
    std::vector<std::vector<std::uint8_t>> huffman_bits;
    int frames = 0;
    for (const Jpeg_segment& s : segments) {
        EXPECT_FALSE(s.marker > 0xe0 && s.marker <= 0xef) << "APP" << (s.marker - 0xe0);
        EXPECT_NE(s.marker, 0xfe) << "COM";
        EXPECT_NE(s.marker, 0xdd) << "DRI";
        EXPECT_TRUE(s.marker < 0xc1 || s.marker > 0xcf || s.marker == 0xc4) << "not baseline";
        if (s.marker == 0xdb)
            for (size_t at = 0; at + 65 <= s.data.size(); at += 65) {
                ASSERT_LT(s.data[at], 2) << "16-bit or third table";
                quant_tables[s.data[at]].assign(s.data.begin() + static_cast<long>(at) + 1,
                                                s.data.begin() + static_cast<long>(at) + 65);
            }
        if (s.marker == 0xc4)
            for (size_t at = 0; at + 17 <= s.data.size();) {
                std::vector<std::uint8_t> table(s.data.begin() + static_cast<long>(at),
                                                s.data.begin() + static_cast<long>(at) + 17);
                int count = 0;
                for (int i = 1; i <= 16; ++i) count += table[i];
                huffman_bits.push_back(table);
                at += 17 + static_cast<size_t>(count);
            }
        if (s.marker == 0xc0) {
            ++frames;
            // 8-bit, 29 high, 37 wide, Y 2×2 with table 0, Cb and Cr 1×1 with table 1.
            EXPECT_EQ(s.data, (std::vector<std::uint8_t>{8, 0, 29, 0, 37, 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1}));
        }
    }
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(quant_tables[0], Quality_75(luminance));
    EXPECT_EQ(quant_tables[1], Quality_75(chrominance));
    // The code-length counts of T.81 K.3's four tables; optimised tables differ.
    const std::vector<std::vector<std::uint8_t>> standard = {
        {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
        {0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        {0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    };
    EXPECT_EQ(huffman_bits, standard);

    const Decoded_jpeg decoded = Decode_jpeg_file(jpeg);
    EXPECT_EQ(decoded.width, 37);
    EXPECT_EQ(decoded.height, 29);
    EXPECT_EQ(decoded.components, 3);
}

// cjpeg runs on the build machine, not under Wine: a Windows build compares
// its JPEGs with cjpeg's through the format samples, made before its tests.
#ifndef _WIN32
TEST(Encode, IsByteIdenticalToCjpegForTheSameCanvas) {
    if (std::system("cjpeg -version > " WHITEMATTE_NULL_DEVICE " 2>&1") != 0)
        GTEST_SKIP() << "cjpeg (package libjpeg-turbo-progs) is not installed";
    Scratch_folder folder;
    const Png_fixture fixture = Test_image();
    const std::vector<std::uint8_t> jpeg = Convert(Write_png(fixture), folder);

    const std::string header = "P6\n37 29\n255\n";
    std::vector<std::uint8_t> ppm(header.begin(), header.end());
    for (size_t p = 0; p < 37 * 29; ++p)
        for (int c = 0; c < 3; ++c) ppm.push_back(Over_white(fixture.samples[4 * p + c], fixture.samples[4 * p + 3]));
    Write_bytes(folder.path / "canvas.ppm", ppm);
    const std::string command = "cjpeg -quality 75 -outfile \"" + (folder.path / "cjpeg.jpg").string() +
                                "\" \"" + (folder.path / "canvas.ppm").string() + "\"";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(jpeg, Read_bytes(folder.path / "cjpeg.jpg"));
}
#endif
