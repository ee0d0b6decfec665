// Decoding: every PNG colour type and depth, interlacing and transparency,
// PNG chunks that must be ignored, JPEG sources, and damaged files.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/image_decode.h"
#include "conversion/png/decode.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/files.h"
#include "tests/support/jpeg_reader.h"
#include "tests/support/png_writer.h"

namespace {

// The 8-bit value of a stored sample: 16-bit rounds to nearest, low-depth
// grey scales by 255, 85 or 17.
std::uint8_t To_8_bits(std::uint16_t sample, int depth) {
    // Adding 32767, half the divisor rounded down, before dividing gives the nearest value: 128
    // becomes 65407 / 65535 = 0, while 129 becomes 65662 / 65535 = 1. The unsigned 255u keeps the
    // product out of signed arithmetic, and the largest one, 65535 × 255, still fits 32 bits.
    if (depth == 16) return static_cast<std::uint8_t>((sample * 255u + 32767u) / 65535u);
    // The largest stored value maps to 255: at depth 2 the factor is 255 / 3 = 85, so 2 becomes
    // 170. At depth 8 the factor is 1.
    return static_cast<std::uint8_t>(sample * (255 / ((1 << depth) - 1)));
}

// The fixture's pixels over white, as packed RGB.
std::vector<std::uint8_t> Expected_rgb(const Png_fixture& fixture) {
    const int channels = Channels(fixture.colour_type);
    std::vector<std::uint8_t> out;
    // The braces widen the width before the multiplication, so the pixel count is computed as a
    // size_t.
    for (size_t p = 0; p < size_t{fixture.width} * fixture.height; ++p) {
        const std::uint16_t* s = fixture.samples.data() + p * channels;
        // Alpha starts opaque, so a pixel without an alpha sample, palette alpha or matching key
        // keeps its colour.
        std::uint8_t rgba[4] = {0, 0, 0, 255};
        switch (fixture.colour_type) {
            case PNG_COLOR_TYPE_PALETTE:
                for (int c = 0; c < 3; ++c) rgba[c] = fixture.palette[3 * s[0] + c];
                // The alpha list may be shorter than the palette; an index past its end stays
                // opaque.
                if (s[0] < fixture.palette_alpha.size()) rgba[3] = fixture.palette_alpha[s[0]];
                break;
            case PNG_COLOR_TYPE_GRAY:
            case PNG_COLOR_TYPE_GRAY_ALPHA:
                rgba[0] = rgba[1] = rgba[2] = To_8_bits(s[0], fixture.bit_depth);
                if (channels == 2) rgba[3] = To_8_bits(s[1], fixture.bit_depth);
                // The key is compared with the stored sample, not the 8-bit value: two 16-bit
                // greys can reduce to the same byte when only one of them is transparent.
                if (fixture.has_key && s[0] == fixture.key[0]) rgba[3] = 0;
                break;
            default:
                // RGB and RGBA both come here. With four channels the loop also overwrites the
                // opaque alpha set above.
                for (int c = 0; c < channels; ++c) rgba[c] = To_8_bits(s[c], fixture.bit_depth);
                if (fixture.has_key && s[0] == fixture.key[0] && s[1] == fixture.key[1] && s[2] == fixture.key[2])
                    rgba[3] = 0;
        }
        for (int c = 0; c < 3; ++c) out.push_back(Over_white(rgba[c], rgba[3]));
    }
    return out;
}

// An image whose samples exercise the depth, and, with a key, some pixels
// that equal it and some that differ from it only in the low bits.
Png_fixture Make_fixture(int colour_type, int depth, bool interlaced, bool transparency) {
    Png_fixture fixture;
    // With 13 columns, rows below 8 bits end inside a byte (at depth 1, 13 bits take two bytes and
    // leave three unused). Both sides exceed 4, so none of the seven interlace passes is empty.
    fixture.width = 13;
    fixture.height = 11;
    fixture.colour_type = colour_type;
    fixture.bit_depth = depth;
    fixture.interlaced = interlaced;
    fixture.add_gamma_and_sbit = true;
    // The seed differs for each type, depth and interlacing, as depth * 2 + interlaced stays below
    // 100: RGB at 16 bits, interlaced, gives 233. Transparency is left out, so both variants start
    // from the same random samples. mt19937's sequence is fixed by the standard, so a failure
    // repeats on any machine.
    std::mt19937 random(static_cast<unsigned>(colour_type * 100 + depth * 2 + interlaced));
    const int channels = Channels(colour_type);
    // For a palette this is the number of entries, otherwise the largest sample: 16 against 15 at
    // depth 4. That is why the draw below takes the remainder by limit in one case and by limit +
    // 1 in the other; both give 0 to 15.
    const unsigned limit = colour_type == PNG_COLOR_TYPE_PALETTE ? (1u << depth) : (1u << depth) - 1;
    for (size_t i = 0; i < size_t{fixture.width} * fixture.height * channels; ++i)
        fixture.samples.push_back(static_cast<std::uint16_t>(colour_type == PNG_COLOR_TYPE_PALETTE
                                                              ? random() % limit
                                                              : random() % (limit + 1)));
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        // Three bytes per entry, one entry for each index the samples can hold, so no index points
        // past the palette. With transparency, depth 4 then gets (16 + 1) / 2 = 8 alpha values for
        // 16 colours, the first of them 0.
        for (unsigned i = 0; i < 3 * limit; ++i) fixture.palette.push_back(static_cast<std::uint8_t>(random()));
        // Fewer tRNS entries than colours: the rest are opaque.
        if (transparency)
            for (unsigned i = 0; i < (limit + 1) / 2; ++i)
                fixture.palette_alpha.push_back(static_cast<std::uint8_t>(i == 0 ? 0 : random()));
    } else if (transparency) {
        fixture.has_key = true;
        // Taking the key from the first pixel keeps it within the range of the depth.
        for (int c = 0; c < channels; ++c) fixture.key[c] = fixture.samples[c];
        // Every fourth pixel is the key, every fourth plus one differs by one
        // in its lowest bit, which a comparison at 8 bits would miss.
        for (size_t p = 0; p < size_t{fixture.width} * fixture.height; p += 4)
            for (int c = 0; c < channels; ++c) {
                fixture.samples[p * channels + c] = fixture.key[c];
                // Flipping the lowest bit cannot leave the depth's range, because the largest
                // sample is odd. Only the first channel changes, so an RGB neighbour still matches
                // the key in the other two and must stay opaque. The bound matters when a key
                // pixel is the image's last; with 143 pixels the last key pixel is 140.
                if ((p + 1) * channels + c < fixture.samples.size())
                    fixture.samples[(p + 1) * channels + c] = fixture.key[c] ^ (c == 0 ? 1 : 0);
            }
    }
    return fixture;
}

}  // namespace

// Each fixture is written as a PNG, decoded, and compared with the pixels that Expected_rgb works
// out from the same samples. The fifteen formats, with and without interlacing, and with tRNS
// where it is allowed, make 52 images.
TEST(DecodePng, EveryColourTypeDepthInterlaceAndTransparency) {
    const std::pair<int, std::vector<int>> formats[] = {
        {PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}}, {PNG_COLOR_TYPE_RGB, {8, 16}},
        {PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}},  {PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
        {PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}},
    };
    for (const auto& [colour_type, depths] : formats)
        for (int depth : depths)
            for (bool interlaced : {false, true})
                for (bool transparency : {false, true}) {
                    // PNG forbids tRNS in the colour types that carry an alpha channel, so those
                    // combinations are not written.
                    if (transparency && (colour_type & PNG_COLOR_MASK_ALPHA)) continue;
                    SCOPED_TRACE("colour type " + std::to_string(colour_type) + ", depth " +
                                 std::to_string(depth) + (interlaced ? ", interlaced" : "") +
                                 (transparency ? ", tRNS" : ""));
                    const Png_fixture fixture = Make_fixture(colour_type, depth, interlaced, transparency);
                    const Canvas image = Decode_bytes(Write_png(fixture));
                    ASSERT_EQ(image.width, fixture.width);
                    ASSERT_EQ(image.height, fixture.height);
                    EXPECT_EQ(Canvas_rgb(image), Expected_rgb(fixture));
                }
}

// The file is built by cutting an ordinary PNG apart after IHDR and before IEND and putting the
// animation chunks in the gaps. The second frame's pixels are all 200, unlike those in IDAT, so
// showing the wrong frame would fail the comparison.
TEST(DecodePng, AnimatedPngGivesTheImageInIdat) {
    Png_fixture fixture;
    fixture.width = 2;
    fixture.height = 1;
    fixture.samples = {10, 20, 30, 255, 40, 50, 60, 128};
    std::vector<std::uint8_t> file = Write_png(fixture);
    // acTL and fcTL go before IDAT, an fdAT frame of other pixels after it.
    const std::vector<std::uint8_t> actl = {0, 0, 0, 2, 0, 0, 0, 0};
    std::vector<std::uint8_t> fctl = {0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 1, 0, 1, 1, 0};
    // An fdAT chunk opens with a four-byte number, and the zlib stream follows it.
    std::vector<std::uint8_t> frame = {0, 0, 0, 1};
    // One row: the filter byte 0, then two RGBA pixels.
    const auto other = Deflate({0, 200, 200, 200, 255, 200, 200, 200, 255});
    frame.insert(frame.end(), other.begin(), other.end());
    std::vector<std::uint8_t> fctl2 = fctl;
    fctl2[3] = 2;
    // IHDR takes 25 bytes: 4 of length, 4 of type, 13 of data and 4 of CRC.
    const auto first_idat = file.begin() + 8 + 25;  // after the signature and IHDR
    std::vector<std::uint8_t> before(file.begin(), first_idat);
    // The last 12 bytes are IEND, which has no data. It is dropped here and added again after the
    // second frame, since it must end the file.
    std::vector<std::uint8_t> rest(first_idat, file.end() - 12);
    std::vector<std::uint8_t> animated = before;
    for (const auto& chunk : {Chunk("acTL", actl), Chunk("fcTL", fctl)})
        animated.insert(animated.end(), chunk.begin(), chunk.end());
    animated.insert(animated.end(), rest.begin(), rest.end());
    for (const auto& chunk : {Chunk("fcTL", fctl2), Chunk("fdAT", frame), Chunk("IEND", {})})
        animated.insert(animated.end(), chunk.begin(), chunk.end());

    EXPECT_EQ(Canvas_rgb(Decode_bytes(animated)),
              (std::vector<std::uint8_t>{10, 20, 30, Over_white(40, 128), Over_white(50, 128), Over_white(60, 128)}));
}

TEST(DecodeJpeg, JpegSourcesDecodeWhateverTheirName) {
    std::vector<std::uint8_t> grey(16 * 8);
    // A ramp from 0 to 254 over the 128 pixels, which fits a byte without wrapping.
    for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<std::uint8_t>(i * 2);
    const Canvas image = Decode_bytes(Encode_test_jpeg(16, 8, 1, grey));
    ASSERT_EQ(image.width, 16u);
    ASSERT_EQ(image.height, 8u);
    const std::vector<std::uint8_t> pixels = Canvas_rgb(image);
    for (size_t p = 0; p < 16 * 8; ++p) {
        const std::uint8_t* px = pixels.data() + 3 * p;
        EXPECT_EQ(px[0], px[1]);
        EXPECT_EQ(px[0], px[2]);
        // JPEG is lossy, so the values may be off by a little, although the three channels of a
        // grey source must agree exactly.
        EXPECT_NEAR(px[0], grey[p], 6);
    }
    // Sides of 9 and 5 are not multiples of 8, so the image does not fill its last JPEG blocks.
    std::vector<std::uint8_t> rgb(9 * 5 * 3, 0);
    for (size_t p = 0; p < 9 * 5; ++p) rgb[3 * p] = 250;
    const Canvas colour = Decode_bytes(Encode_test_jpeg(9, 5, 3, rgb));
    EXPECT_EQ(colour.width, 9u);
    EXPECT_NEAR(colour.Row(0)[0], 250, 6);
    EXPECT_NEAR(colour.Row(0)[1], 0, 6);
}

namespace {

// A valid 4 × 3 RGB image's chunks, to damage one way or another.
std::vector<std::uint8_t> Raw_rows(int rows, int filter = 0) {
    std::vector<std::uint8_t> data;
    for (int y = 0; y < rows; ++y) {
        // The filter number is only written down, not applied to the samples, so the bytes after
        // it are the pixels themselves just for filter 0. Twelve bytes make four RGB pixels; the
        // largest value used, 11 × 20 + 4 = 224 with five rows, fits a byte.
        data.push_back(static_cast<std::uint8_t>(filter));
        for (int x = 0; x < 12; ++x) data.push_back(static_cast<std::uint8_t>(x * 20 + y));
    }
    return data;
}

// `idat` goes in as given, already compressed, and gets a correct CRC from Chunk. Bad contents
// therefore pass the CRC check and have to be noticed when the data is inflated or its rows are
// read.
std::vector<std::uint8_t> Small_png(const std::vector<std::uint8_t>& idat) {
    return Png_from_chunks({Chunk("IHDR", Ihdr_data(4, 3, 8, 2)), Chunk("IDAT", idat), Chunk("IEND", {})});
}

// A 1 × 1 RGB image, interlaced so that libpng decodes it, with `before` and
// `after` among its chunks on either side of IDAT.
std::vector<std::uint8_t> Interlaced_png(const std::vector<std::uint8_t>& before,
                                         const std::vector<std::uint8_t>& after) {
    // In a 1 × 1 image only the first interlace pass holds a pixel, so the data is a single row:
    // filter byte 0 and three samples. An empty `before` or `after` adds nothing.
    return Png_from_chunks({Chunk("IHDR", Ihdr_data(1, 1, 8, 2, 1)), before,
                            Chunk("IDAT", Deflate({0, 10, 20, 30})), after, Chunk("IEND", {})});
}

std::vector<std::uint8_t> With_wrong_crc(std::vector<std::uint8_t> chunk) {
    // A chunk ends with its CRC, so this changes the checksum and leaves the data as it was. The
    // chunk is taken by value, so the caller's copy stays good for other cases.
    chunk.back() ^= 0xff;
    return chunk;
}

}  // namespace

TEST(DecodeDamaged, IsAConversionFailureThatSaysWhat) {
    const std::vector<std::uint8_t> good = Small_png(Deflate(Raw_rows(3)));
    // The undamaged file must decode first; otherwise the failures below would prove nothing about
    // the damage.
    ASSERT_EQ(Decode_bytes(good).width, 4u);

    std::vector<std::uint8_t> bad_crc = good;
    // IEND is the last 12 bytes, so the thirteenth from the end is the last byte of IDAT's CRC.
    bad_crc[bad_crc.size() - 13] ^= 0xff;  // IDAT's CRC, just before IEND
    std::vector<std::uint8_t> garbage = Deflate(Raw_rows(3));
    garbage.insert(garbage.end(), {'j', 'u', 'n', 'k'});
    const std::vector<std::uint8_t> no_iend(good.begin(), good.end() - 12);
    const std::vector<std::uint8_t> jpeg = Encode_test_jpeg(8, 8, 3, std::vector<std::uint8_t>(192, 90));
    const std::vector<std::uint8_t> text = Chunk("tEXt", {'T', 'i', 't', 'l', 'e', 0, 'c', 'a', 't'});
    const std::vector<std::uint8_t> private_chunk = Chunk("prVt", {1, 2, 3});
    // Both extra chunks are accepted when intact, so the CRC cases below fail because of the
    // checksum and not because of the chunk.
    ASSERT_EQ(Decode_bytes(Interlaced_png(text, private_chunk)).width, 1u);

    // Each text must occur in the message for its file. The 50-byte cut falls inside IDAT's data,
    // which starts at byte 41. The seven-byte file is a PNG signature without its carriage return,
    // as a line-end conversion would leave it, and must not pass for a PNG. The GIF stops within
    // its 13-byte header.
    const std::pair<std::string, std::vector<std::uint8_t>> cases[] = {
        {"CRC error", bad_crc},
        {"ends too early", std::vector<std::uint8_t>(good.begin(), good.begin() + 50)},
        {"ends too early", no_iend},
        {"tEXt: CRC error", Interlaced_png(With_wrong_crc(text), private_chunk)},
        {"tEXt: CRC error", Interlaced_png(private_chunk, With_wrong_crc(text))},
        {"prVt: CRC error", Interlaced_png(With_wrong_crc(private_chunk), text)},
        {"prVt: CRC error", Interlaced_png(text, With_wrong_crc(private_chunk))},
        {"damaged PNG", Small_png(garbage)},
        {"damaged PNG", Small_png(Deflate(Raw_rows(5)))},  // more rows than the image has
        {"damaged PNG", Small_png(Deflate(Raw_rows(2)))},  // fewer
        {"damaged PNG", Small_png(Deflate(Raw_rows(3, 7)))},  // filter type 7
        {"damaged PNG", Png_from_chunks({Chunk("IHDR", Ihdr_data(4, 3, 3, 2)), Chunk("IEND", {})})},
        {"damaged or unsupported JPEG image", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2))},
        {"not a PNG, JPEG, WebP, GIF, BMP, ICO, TIFF, AVIF, HEIC, JPEG XL or JPEG 2000 image", {}},
        {"not a PNG, JPEG, WebP, GIF, BMP, ICO, TIFF, AVIF, HEIC, JPEG XL or JPEG 2000 image", {'h', 'e', 'l', 'l', 'o', '\n'}},
        {"not a PNG, JPEG, WebP, GIF, BMP, ICO, TIFF, AVIF, HEIC, JPEG XL or JPEG 2000 image", {0x89, 'P', 'N', 'G', '\n', 0x1a, '\n'}},
        {"damaged GIF image (the file ends too early)", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}},
    };
    for (const auto& [fault, bytes] : cases) {
        const std::string message = Decode_failure(bytes);
        EXPECT_NE(message.find("image.png: "), std::string::npos) << message;
        EXPECT_NE(message.find(fault), std::string::npos) << message;
    }
}

namespace {

// The image data of a width × height RGBA image, interlaced, every sample 200.
std::vector<std::uint8_t> Interlaced_rows(std::uint32_t width, std::uint32_t height) {
    // Adam7's passes: first column, its step, first row, its step.
    constexpr std::uint32_t passes[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                            {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
    std::vector<std::uint8_t> rows;
    for (const auto& [x0, dx, y0, dy] : passes) {
        // An empty pass contributes no rows, not even filter bytes. Without this test the unsigned
        // subtraction below would wrap for narrow images.
        if (width <= x0 || height <= y0) continue;
        // Division rounding up: for a width of 1024 the second pass has (1024 - 4 + 7) / 8 = 128
        // columns.
        const std::uint32_t pass_width = (width - x0 + dx - 1) / dx;
        for (std::uint32_t y = y0; y < height; y += dy) {
            rows.push_back(0);
            rows.insert(rows.end(), std::size_t{pass_width} * 4, 200);
        }
    }
    return rows;
}

// `data` as a zlib stream of stored blocks of `block` bytes; each block adds
// five bytes of its own.
std::vector<std::uint8_t> Stored_zlib(const std::vector<std::uint8_t>& data, std::size_t block) {
    std::vector<std::uint8_t> out = {0x78, 0x01};
    // `block` must be from 1 to 65535, since a stored block's length has 16 bits and 0 would never
    // advance. `data` must not be empty, or no block would be marked as the last.
    for (std::size_t at = 0; at < data.size(); at += block) {
        const std::size_t length = std::min(block, data.size() - at);
        const auto last = static_cast<std::uint8_t>(at + length == data.size());
        const auto low = static_cast<std::uint8_t>(length), high = static_cast<std::uint8_t>(length >> 8);
        // The first byte holds the last-block flag, with the type bits zero for "stored". The
        // length follows, low byte first, and then its complement: 256 is written as 0x00 0x01
        // 0xff 0xfe.
        out.insert(out.end(), {last, low, high, static_cast<std::uint8_t>(~low), static_cast<std::uint8_t>(~high)});
        out.insert(out.end(), data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + length));
    }
    // zlib's checksum covers the uncompressed data, starts from 1 and is stored high byte first,
    // unlike the block lengths.
    const uLong checksum = adler32(1, data.data(), static_cast<uInt>(data.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(checksum >> shift));
    return out;
}

}  // namespace

// A chunk longer than libpng's default cap of 8 MB is no damage: such a file
// converts whatever its size, with libpng as with the whole-buffer decoder.
TEST(DecodePng, ChunksOfManyMegabytesAreNoDamage) {
    std::vector<std::uint8_t> comment = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
    // The size includes the keyword and its zero byte, so the chunk's data is exactly 9,000,000
    // bytes.
    comment.resize(9'000'000, 'x');
    const std::vector<std::uint8_t> long_text = Chunk("tEXt", comment);
    const std::vector<std::uint8_t> long_private = Chunk("prVt", std::vector<std::uint8_t>(9'000'000, 7));
    // Blocks of 256 bytes make the data 2 % larger than the rows, more than
    // libpng allows for an image of this size unless told otherwise.
    const std::vector<std::uint8_t> data = Stored_zlib(Interlaced_rows(1024, 2048), 256);
    // The rows take 8,392,448 bytes: 1024 × 2048 × 4 samples and 3,840 filter bytes. They fill
    // 32,783 blocks, and with five bytes for each and six for the stream's header and checksum the
    // data comes to 8,556,369. This check keeps the chunk above the cap if the sizes are changed.
    ASSERT_GT(data.size(), 8'500'000u);
    const std::vector<std::uint8_t> small_data = Deflate({0, 10, 20, 30});

    struct Case {
        std::string what;
        std::vector<std::uint8_t> file;
        std::uint32_t width, height;
        std::vector<std::uint8_t> pixel;  // every pixel over white
    };
    const Case cases[] = {
        {"a 9 MB tEXt chunk before a small interlaced image's data", Interlaced_png(long_text, {}), 1, 1,
         {10, 20, 30}},
        {"a 9 MB private chunk after a small image's data",
         Png_from_chunks({Chunk("IHDR", Ihdr_data(1, 1, 8, 2)), Chunk("IDAT", small_data), long_private,
                          Chunk("IEND", {})}),
         1, 1, {10, 20, 30}},
        {"an interlaced image in one 8.5 MB IDAT chunk",
         Png_from_chunks({Chunk("IHDR", Ihdr_data(1024, 2048, 8, 6, 1)), Chunk("IDAT", data), Chunk("IEND", {})}),
         1024, 2048, {Over_white(200, 200), Over_white(200, 200), Over_white(200, 200)}},
    };
    // Calls the libpng decoder directly, so that it also gets the file that is not interlaced.
    // Reading starts after the 8-byte signature. `input` is declared after `folder` and so is
    // closed before the folder object is destroyed.
    const auto with_libpng = [](const std::vector<std::uint8_t>& file) {
        Scratch_folder folder;
        Write_bytes(folder.path / "image.png", file);
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> input(Open_file(folder.path / "image.png"), std::fclose);
        std::fseek(input.get(), 8, SEEK_SET);
        return Decode_png_with_libpng(input.get(), "image.png");
    };
    for (const Case& each : cases)
        for (bool libpng : {false, true}) {
            SCOPED_TRACE(each.what + (libpng ? ", libpng" : ", the program"));
            Canvas image;
            try {
                image = libpng ? with_libpng(each.file) : Decode_bytes(each.file);
            } catch (const Conversion_failure& failure) {
                ADD_FAILURE() << failure.what();
                // A failure is recorded and the remaining files and decoders still run.
                continue;
            }
            ASSERT_EQ(image.width, each.width);
            ASSERT_EQ(image.height, each.height);
            const std::vector<std::uint8_t> rgb = Canvas_rgb(image);
            // Counting gives one short failure for the image instead of one for each of up to two
            // million pixels. The sizes are asserted first, so that the count covers the whole
            // expected image.
            std::size_t wrong = 0;
            for (std::size_t p = 0; p < std::size_t{image.width} * image.height; ++p)
                wrong += !std::equal(each.pixel.begin(), each.pixel.end(), rgb.data() + 3 * p);
            EXPECT_EQ(wrong, 0u) << "pixels differ from the image's";
        }
}
