// The whole-buffer PNG decoder against libpng: every image these tests have,
// generated, damaged and from the PngSuite, decoded by both, the canvases
// flattened onto white compared byte for byte and refusals compared.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <random>

#include "conversion/flatten.h"
#include "conversion/png/decode.h"
#include "conversion/png/whole_decode.h"
#include "tests/fuzz/deflate_features.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/files.h"
#include "tests/support/png_writer.h"

namespace {

// Both decoders' results for one file.
struct Decodings {
    Whole_png whole;
    std::string whole_failure;  // the Adler-32 refusal, or a read error
    Canvas reference;
    std::string reference_failure;
    std::string program_failure;  // Decode_png's, as the program reports it
};

// Runs `decode` on a file just after its signature, giving the failure's message.
template <typename Decode>
std::string Run_on(const std::filesystem::path& path, Decode decode) {
    std::FILE* file = Open_file(path);
    EXPECT_NE(file, nullptr);
    std::fseek(file, 8, SEEK_SET);
    std::string failure;
    try {
        decode(file);
    } catch (const Conversion_failure& error) {
        failure = error.what();
    }
    std::fclose(file);
    return failure;
}

Decodings Decode_both(const std::vector<std::uint8_t>& bytes) {
    // With WHITEMATTE_FUZZ_SEEDS naming a folder, each file is also written
    // there, as a seed for tests/fuzz/run-fuzzer.
    static int count = 0;
    const char* seeds = std::getenv("WHITEMATTE_FUZZ_SEEDS");
    if (seeds != nullptr && *seeds != '\0')
        Write_bytes(std::filesystem::path(seeds) / ("differential-" + std::to_string(count++)), bytes);
    static Scratch_folder folder;
    const auto path = folder.path / "image.png";
    Write_bytes(path, bytes);
    Decodings out;
    out.whole_failure = Run_on(path, [&](std::FILE* file) { out.whole = Decode_whole_png(file, "image.png"); });
    out.reference_failure =
        Run_on(path, [&](std::FILE* file) { out.reference = Decode_png_with_libpng(file, "image.png"); });
    out.program_failure = Run_on(path, [&](std::FILE* file) { Decode_png(file, "image.png"); });
    return out;
}

const std::string checksum_failure = "image.png: damaged PNG image (the image data fail their Adler-32 check)";

// The decoders agree: a decoded canvas is libpng's, a damaged file is one
// libpng refuses, and the program refuses with libpng's words. Returns the
// whole-buffer decoder's outcome.
Whole_png::Outcome Expect_agreement(const std::vector<std::uint8_t>& bytes) {
    const Decodings both = Decode_both(bytes);
    EXPECT_EQ(both.whole_failure, "");
    switch (both.whole.outcome) {
        case Whole_png::decoded:
            EXPECT_EQ(both.reference_failure, "");
            if (both.reference_failure.empty()) {
                EXPECT_EQ(both.whole.bg.width, both.reference.width);
                EXPECT_EQ(both.whole.bg.height, both.reference.height);
                EXPECT_TRUE(Canvas_rgb(both.whole.bg) == Canvas_rgb(both.reference)) << "the canvases differ";
            }
            EXPECT_EQ(both.program_failure, "");
            break;
        case Whole_png::damaged:
            EXPECT_NE(both.reference_failure, "") << "libpng decodes it";
            EXPECT_EQ(both.program_failure, both.reference_failure);
            break;
        case Whole_png::not_taken:
            EXPECT_EQ(both.program_failure, both.reference_failure);
            break;
        case Whole_png::checksum_wrong:
            EXPECT_EQ(both.program_failure, both.reference_failure.empty() ? checksum_failure : both.reference_failure);
            break;
    }
    return both.whole.outcome;
}

// The five filters of ISO/IEC 15948 applied to unfiltered rows.
std::vector<std::uint8_t> Filter(const std::vector<std::uint8_t>& rows, std::size_t row_bytes, int pixel_bytes,
                                 const std::vector<int>& filters) {
    std::vector<std::uint8_t> out;
    const std::size_t height = rows.size() / row_bytes;
    const std::size_t bpp = static_cast<std::size_t>(pixel_bytes);
    for (std::size_t y = 0; y < height; ++y) {
        const int filter = filters[y % filters.size()];
        out.push_back(static_cast<std::uint8_t>(filter));
        for (std::size_t i = 0; i < row_bytes; ++i) {
            const int x = rows[y * row_bytes + i];
            const int a = i >= bpp ? rows[y * row_bytes + i - bpp] : 0;
            const int b = y > 0 ? rows[(y - 1) * row_bytes + i] : 0;
            const int c = y > 0 && i >= bpp ? rows[(y - 1) * row_bytes + i - bpp] : 0;
            int predictor = 0;
            if (filter == 1) predictor = a;
            if (filter == 2) predictor = b;
            if (filter == 3) predictor = (a + b) / 2;
            if (filter == 4) {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            }
            out.push_back(static_cast<std::uint8_t>(x - predictor));
        }
    }
    return out;
}

std::vector<std::uint8_t> Compress(const std::vector<std::uint8_t>& data, int level) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
    out.resize(size);
    return out;
}

// One generated image, before it becomes chunks.
struct Generated {
    std::uint32_t width = 1, height = 1;
    int depth = 8, colour_type = 6;
    bool interlaced = false;
    std::vector<std::uint8_t> rows;  // unfiltered, packed, of the whole image
    std::vector<std::vector<std::uint8_t>> before_data;  // PLTE, tRNS
    std::vector<std::uint8_t> compressed;
};

// The seven Adam7 passes of packed rows of `bits`-bit pixels, each pass's
// rows packed, filtered with `filters` and joined.
std::vector<std::uint8_t> Filtered_passes(const std::vector<std::uint8_t>& rows, std::uint32_t width,
                                          std::uint32_t height, int bits, const std::vector<int>& filters) {
    static const std::uint32_t passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    const std::size_t row_bytes = (std::size_t{width} * static_cast<unsigned>(bits) + 7) / 8;
    const auto bit = [](const std::uint8_t* row, std::size_t at) { return (row[at / 8] >> (7 - at % 8)) & 1; };
    std::vector<std::uint8_t> out;
    for (const auto& [x0, y0, dx, dy] : passes) {
        const std::uint32_t w = width > x0 ? (width - x0 + dx - 1) / dx : 0;
        const std::uint32_t h = height > y0 ? (height - y0 + dy - 1) / dy : 0;
        if (w == 0 || h == 0) continue;
        const std::size_t pass_row_bytes = (std::size_t{w} * static_cast<unsigned>(bits) + 7) / 8;
        std::vector<std::uint8_t> pass(pass_row_bytes * h, 0);
        for (std::uint32_t y = 0; y < h; ++y)
            for (std::uint32_t x = 0; x < w; ++x)
                for (int b = 0; b < bits; ++b) {
                    const std::size_t to = std::size_t{x} * static_cast<unsigned>(bits) + static_cast<unsigned>(b);
                    const int value = bit(rows.data() + (y0 + std::size_t{y} * dy) * row_bytes,
                                          (x0 + std::size_t{x} * dx) * static_cast<unsigned>(bits) + static_cast<unsigned>(b));
                    pass[y * pass_row_bytes + to / 8] |= static_cast<std::uint8_t>(value << (7 - to % 8));
                }
        const std::vector<std::uint8_t> filtered = Filter(pass, pass_row_bytes, std::max(1, bits / 8), filters);
        out.insert(out.end(), filtered.begin(), filtered.end());
    }
    return out;
}

Generated Generate(std::uint32_t width, std::uint32_t height, int colour_type, int depth, unsigned seed,
                   const std::vector<int>& filters, int level, bool interlaced = false) {
    std::mt19937 random(seed);
    Generated image;
    image.width = width;
    image.height = height;
    image.depth = depth;
    image.colour_type = colour_type;
    image.interlaced = interlaced;
    const int bits = Channels(colour_type) * depth;
    const std::size_t row_bytes = (std::size_t{width} * static_cast<unsigned>(bits) + 7) / 8;
    // Few distinct values, so that a colour key matches some pixels and
    // every filter meets equal and different neighbours.
    const unsigned values = 1u + random() % 6;
    std::vector<std::uint8_t> palette_of_values(values);
    for (auto& value : palette_of_values) value = static_cast<std::uint8_t>(random());
    for (std::size_t i = 0; i < row_bytes * height; ++i)
        image.rows.push_back(random() % 3 == 0 ? static_cast<std::uint8_t>(random())
                                               : palette_of_values[random() % values]);
    const unsigned entries = colour_type == 3 ? 1u << depth : 0;
    if (colour_type == 3) {
        // Every index the depth allows has an entry, so that no index is out of range.
        std::vector<std::uint8_t> palette(3 * entries), alpha(entries / 2 + 1);
        for (auto& v : palette) v = static_cast<std::uint8_t>(random());
        for (auto& v : alpha) v = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random());
        image.before_data.push_back(Chunk("PLTE", palette));
        if (seed % 2) image.before_data.push_back(Chunk("tRNS", alpha));
    } else if ((colour_type & 4) == 0 && seed % 2) {
        // A key equal to the first pixel's samples.
        std::vector<std::uint8_t> key;
        const int samples = Channels(colour_type);
        for (int c = 0; c < samples; ++c) {
            unsigned value = 0;
            if (depth == 16) value = image.rows[2 * c] << 8 | image.rows[2 * c + 1];
            else if (depth == 8) value = image.rows[c];
            else value = image.rows[0] >> (8 - depth);
            key.push_back(static_cast<std::uint8_t>(value >> 8));
            key.push_back(static_cast<std::uint8_t>(value));
        }
        image.before_data.push_back(Chunk("tRNS", key));
    }
    image.compressed = Compress(interlaced ? Filtered_passes(image.rows, width, height, bits, filters)
                                           : Filter(image.rows, row_bytes, std::max(1, bits / 8), filters),
                                level);
    return image;
}

// The image as a file, its compressed data split into IDAT chunks of
// `split` bytes (all in one if 0), with an empty one first and last if asked.
std::vector<std::uint8_t> File_of(const Generated& image, std::size_t split = 0, bool empty_chunks = false) {
    std::vector<std::vector<std::uint8_t>> chunks = {
        Chunk("IHDR", Ihdr_data(image.width, image.height, image.depth, image.colour_type, image.interlaced ? 1 : 0))};
    chunks.insert(chunks.end(), image.before_data.begin(), image.before_data.end());
    if (empty_chunks) chunks.push_back(Chunk("IDAT", {}));
    const std::size_t step = split == 0 ? image.compressed.size() : split;
    for (std::size_t at = 0; at < image.compressed.size(); at += step) {
        const auto end = image.compressed.begin() + static_cast<long>(std::min(at + step, image.compressed.size()));
        chunks.push_back(Chunk("IDAT", std::vector<std::uint8_t>(image.compressed.begin() + static_cast<long>(at), end)));
    }
    if (empty_chunks) chunks.push_back(Chunk("IDAT", {}));
    chunks.push_back(Chunk("IEND", {}));
    return Png_from_chunks(chunks);
}

const std::pair<int, std::vector<int>> formats[] = {
    {0, {1, 2, 4, 8, 16}}, {2, {8, 16}}, {3, {1, 2, 4, 8}}, {4, {8, 16}}, {6, {8, 16}},
};

}  // namespace

// Interlaced or not, with a palette and tRNS, a key, or neither.
TEST(PngDifferential, GeneratedImagesOfEveryTypeDepthFilterWidthAndLevel) {
    const std::vector<std::vector<int>> filter_plans = {{0}, {1}, {2}, {3}, {4}, {4, 0, 3, 1, 2, 4, 4}};
    unsigned seed = 0;
    for (const auto& [colour_type, depths] : formats)
        for (int depth : depths)
            for (std::uint32_t width : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 17u, 33u, 100u})
                for (const auto& filters : filter_plans) {
                    ++seed;
                    const std::uint32_t height = 1 + seed % 9;
                    const int level = static_cast<int>(seed % 10);
                    const bool interlaced = seed / 2 % 2 == 1;
                    SCOPED_TRACE("colour type " + std::to_string(colour_type) + ", depth " + std::to_string(depth) +
                                 ", " + std::to_string(width) + " x " + std::to_string(height) + ", level " +
                                 std::to_string(level) + ", filters from " + std::to_string(filters[0]) +
                                 (interlaced ? ", interlaced" : ""));
                    const Generated image = Generate(width, height, colour_type, depth, seed, filters, level, interlaced);
                    // One chunk, chunks of a few bytes, and empty chunks around them.
                    const std::size_t split = seed % 3 == 0 ? 0 : 1 + seed % 7;
                    EXPECT_EQ(Expect_agreement(File_of(image, split, seed % 4 == 1)),
                              Whole_png::decoded);
                }
}

TEST(PngDifferential, DecodingMatrixAnimatedAndPngSuite) {
    // Files libpng writes, of every colour type and depth, interlaced or not.
    for (const auto& [colour_type, depths] : formats)
        for (int depth : depths)
            for (bool interlaced : {false, true}) {
                Png_fixture fixture;
                fixture.width = 130;
                fixture.height = 110;
                fixture.colour_type = colour_type;
                fixture.bit_depth = depth;
                fixture.interlaced = interlaced;
                fixture.add_gamma_and_sbit = true;
                fixture.text = {"comment"};
                std::mt19937 random(static_cast<unsigned>(colour_type * 37 + depth));
                // Every sample value of the depth; for a palette, every index.
                const unsigned limit = 1u << depth;
                for (std::size_t i = 0; i < 130 * 110 * static_cast<std::size_t>(Channels(colour_type)); ++i)
                    fixture.samples.push_back(static_cast<std::uint16_t>(random() % limit));
                if (colour_type == 3)
                    for (unsigned i = 0; i < 3 * limit; ++i) fixture.palette.push_back(static_cast<std::uint8_t>(random()));
                SCOPED_TRACE("libpng's file, colour type " + std::to_string(colour_type) + ", depth " +
                             std::to_string(depth) + (interlaced ? ", interlaced" : ""));
                const std::vector<std::uint8_t> file = Write_png(fixture);
                // libpng shrinks the window of a small image's stream, never
                // below the image's data, so every one of these is decoded.
                EXPECT_EQ(Expect_agreement(file), Whole_png::decoded);
            }

    // An APNG: the IDAT image, whatever the frames after it hold.
    Generated frame = Generate(3, 2, 6, 8, 7, {4}, 6);
    const std::vector<std::uint8_t> actl = {0, 0, 0, 2, 0, 0, 0, 0};
    const std::vector<std::uint8_t> fctl = {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0, 1, 0, 1, 1, 0};
    frame.before_data = {Chunk("acTL", actl), Chunk("fcTL", fctl)};
    std::vector<std::uint8_t> animated = File_of(frame);
    animated.resize(animated.size() - 12);
    std::vector<std::uint8_t> fdat = {0, 0, 0, 1};
    const Generated other = Generate(3, 2, 6, 8, 8, {0}, 6);
    fdat.insert(fdat.end(), other.compressed.begin(), other.compressed.end());
    std::vector<std::uint8_t> fctl2 = fctl;
    fctl2[3] = 2;
    for (const auto& chunk : {Chunk("fcTL", fctl2), Chunk("fdAT", fdat), Chunk("IEND", {})})
        animated.insert(animated.end(), chunk.begin(), chunk.end());
    EXPECT_EQ(Expect_agreement(animated), Whole_png::decoded);

    const std::filesystem::path suite = Pngsuite_folder();
    if (suite.empty()) GTEST_SKIP() << "the PngSuite folder ../shared/corpora/pngsuite is absent";
    int decoded = 0, refused = 0;
    for (const std::string& name : Folder_names(suite)) {
        if (Path_of(name).extension() != ".png") continue;
        SCOPED_TRACE(name);
        const Whole_png::Outcome outcome = Expect_agreement(Read_bytes(suite / name));
        decoded += outcome == Whole_png::decoded;
        refused += outcome == Whole_png::damaged;
    }
    // Every valid image, interlaced or not, and most of the damaged ones.
    EXPECT_GE(decoded, 150);
    EXPECT_GE(refused, 8);
    std::cout << "PngSuite: " << decoded << " decoded, " << refused << " refused as damaged\n";
}

namespace {

std::vector<std::uint8_t> Compress_with_window(const std::vector<std::uint8_t>& data, int window_bits) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::uint8_t> out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Filtered rows of a `width` × `rows` 8-bit RGB image, every row filter 0.
std::vector<std::uint8_t> Rgb_rows(std::uint32_t width, int rows, int filter = 0) {
    std::vector<std::uint8_t> data;
    for (int y = 0; y < rows; ++y) {
        data.push_back(static_cast<std::uint8_t>(filter));
        for (std::uint32_t x = 0; x < 3 * width; ++x) data.push_back(static_cast<std::uint8_t>(x * 20 + y));
    }
    return data;
}

std::vector<std::uint8_t> Png_of(const std::vector<std::uint8_t>& ihdr, const std::vector<std::vector<std::uint8_t>>& before,
                                 const std::vector<std::vector<std::uint8_t>>& idats,
                                 const std::vector<std::vector<std::uint8_t>>& after = {}) {
    std::vector<std::vector<std::uint8_t>> chunks = {Chunk("IHDR", ihdr)};
    chunks.insert(chunks.end(), before.begin(), before.end());
    for (const auto& data : idats) chunks.push_back(Chunk("IDAT", data));
    chunks.insert(chunks.end(), after.begin(), after.end());
    chunks.push_back(Chunk("IEND", {}));
    return Png_from_chunks(chunks);
}

}  // namespace

TEST(PngDifferential, DamagedFilesAreRefusedByBoth) {
    const std::vector<std::uint8_t> rgb = Ihdr_data(40, 30, 8, 2);
    const std::vector<std::uint8_t> data = Compress(Rgb_rows(40, 30), 6);
    const std::vector<std::uint8_t> good = Png_of(rgb, {}, {data});
    ASSERT_EQ(Expect_agreement(good), Whole_png::decoded);

    const std::vector<std::uint8_t> palette_ihdr = Ihdr_data(4, 2, 8, 3);
    const std::vector<std::uint8_t> indices = Compress({0, 0, 1, 2, 1, 0, 1, 1, 0, 2}, 6);
    const auto plte = Chunk("PLTE", {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const auto trns = Chunk("tRNS", {0, 128});
    std::vector<std::uint8_t> junk_after = data;
    junk_after.insert(junk_after.end(), {1, 2, 3, 4});
    const std::vector<std::uint8_t> grey_bomb = Compress(std::vector<std::uint8_t>(1 << 22, 0), 9);
    std::vector<std::uint8_t> noise_rows(100'000);
    std::mt19937 random(1);
    for (auto& byte : noise_rows) byte = static_cast<std::uint8_t>(random());
    const std::vector<std::uint8_t> noise = Compress(noise_rows, 0);

    const std::pair<std::string, std::pair<std::vector<std::uint8_t>, Whole_png::Outcome>> cases[] = {
        {"more rows than the image has", {Png_of(rgb, {}, {Compress(Rgb_rows(40, 31), 6)}), Whole_png::not_taken}},
        {"fewer rows", {Png_of(rgb, {}, {Compress(Rgb_rows(40, 29), 6)}), Whole_png::not_taken}},
        {"filter type 5", {Png_of(rgb, {}, {Compress(Rgb_rows(40, 30, 5), 6)}), Whole_png::damaged}},
        {"no image data", {Png_of(rgb, {}, {}), Whole_png::damaged}},
        {"empty image data", {Png_of(rgb, {}, {{}}), Whole_png::damaged}},
        {"a zlib header that is no zlib header", {Png_of(rgb, {}, {{0x78, 0x9d, 1, 2, 3}}), Whole_png::damaged}},
        {"a preset dictionary", {Png_of(rgb, {}, {{0x78, 0xbb, 0, 0, 0, 1}}), Whole_png::damaged}},
        // zlib refuses a distance past the window only in data longer than it.
        {"a 512-byte window, 3630 bytes of data", {Png_of(rgb, {}, {Compress_with_window(Rgb_rows(40, 30), 9)}), Whole_png::not_taken}},
        {"a 512-byte window, 512 bytes of data", {Png_of(Ihdr_data(85, 2, 8, 2), {}, {Compress_with_window(Rgb_rows(85, 2), 9)}), Whole_png::decoded}},
        {"a 512-byte window, 514 bytes of data", {Png_of(Ihdr_data(171, 1, 8, 2), {}, {Compress_with_window(Rgb_rows(171, 1), 9)}), Whole_png::not_taken}},
        {"bytes after the stream, in its chunk", {Png_of(rgb, {}, {junk_after}), Whole_png::not_taken}},
        {"bytes after the stream, in another chunk", {Png_of(rgb, {}, {data, {1, 2, 3}}), Whole_png::not_taken}},
        {"image data split by another chunk",
         {Png_of(rgb, {}, {std::vector<std::uint8_t>(data.begin(), data.begin() + 10)},
                 {Chunk("tEXt", {'a', 0, 'b'}), Chunk("IDAT", std::vector<std::uint8_t>(data.begin() + 10, data.end()))}),
          Whole_png::not_taken}},
        {"a small image whose data inflate to 4 MB", {Png_of(Ihdr_data(4, 4, 8, 0), {}, {grey_bomb}), Whole_png::not_taken}},
        {"a small image with 100 KB of image data", {Png_of(Ihdr_data(4, 4, 8, 0), {}, {noise}), Whole_png::not_taken}},
        {"an unknown critical chunk", {Png_of(rgb, {Chunk("ABCD", {1})}, {data}), Whole_png::damaged}},
        {"IHDR twice", {Png_of(rgb, {Chunk("IHDR", rgb)}, {data}), Whole_png::damaged}},
        {"a chunk name that is not letters", {Png_of(rgb, {Chunk("ab1d", {1})}, {data}), Whole_png::damaged}},
        {"IEND with data", {Png_from_chunks({Chunk("IHDR", rgb), Chunk("IDAT", data), Chunk("IEND", {0})}), Whole_png::damaged}},
        {"bit depth 3", {Png_of(Ihdr_data(40, 30, 3, 0), {}, {data}), Whole_png::damaged}},
        {"colour type 5", {Png_of(Ihdr_data(40, 30, 8, 5), {}, {data}), Whole_png::damaged}},
        {"16-bit palette", {Png_of(Ihdr_data(40, 30, 16, 3), {plte}, {data}), Whole_png::damaged}},
        {"interlace method 2", {Png_of(Ihdr_data(40, 30, 8, 2, 2), {}, {data}), Whole_png::damaged}},
        {"width 0", {Png_of(Ihdr_data(0, 30, 8, 2), {}, {data}), Whole_png::damaged}},
        {"a palette index beyond the palette", {Png_of(palette_ihdr, {plte, trns}, {Compress({0, 0, 1, 2, 3, 0, 1, 1, 0, 200}, 6)}), Whole_png::decoded}},
        {"indexed without PLTE", {Png_of(palette_ihdr, {}, {indices}), Whole_png::damaged}},
        {"tRNS before PLTE", {Png_of(palette_ihdr, {trns, plte}, {indices}), Whole_png::damaged}},
        {"PLTE twice", {Png_of(palette_ihdr, {plte, plte}, {indices}), Whole_png::damaged}},
        {"PLTE of 2 bytes", {Png_of(palette_ihdr, {Chunk("PLTE", {1, 2})}, {indices}), Whole_png::damaged}},
        {"more tRNS entries than colours", {Png_of(palette_ihdr, {plte, Chunk("tRNS", {1, 2, 3, 4})}, {indices}), Whole_png::damaged}},
        {"PLTE in a grey image", {Png_of(Ihdr_data(4, 2, 8, 0), {plte}, {Compress(std::vector<std::uint8_t>(10, 0), 6)}), Whole_png::damaged}},
        {"tRNS with an alpha channel", {Png_of(Ihdr_data(4, 2, 8, 6), {Chunk("tRNS", {0, 1})}, {Compress(std::vector<std::uint8_t>(34, 0), 6)}), Whole_png::damaged}},
        {"a grey key of the wrong length", {Png_of(Ihdr_data(4, 2, 8, 0), {Chunk("tRNS", {0, 1, 2})}, {Compress(std::vector<std::uint8_t>(10, 0), 6)}), Whole_png::damaged}},
        {"a key beyond the depth", {Png_of(Ihdr_data(4, 2, 2, 0), {Chunk("tRNS", {0, 7})}, {Compress(std::vector<std::uint8_t>(4, 0), 6)}), Whole_png::not_taken}},
        {"tRNS after the image data", {Png_of(palette_ihdr, {plte}, {indices}, {trns}), Whole_png::not_taken}},
        {"an ancillary chunk before IHDR",
         {Png_from_chunks({Chunk("iHDR", {1}), Chunk("IHDR", rgb), Chunk("IDAT", data), Chunk("IEND", {})}),
          Whole_png::not_taken}},
        {"an unknown critical chunk after the image data", {Png_of(rgb, {}, {data}, {Chunk("IFAT", {1})}), Whole_png::not_taken}},
        // Found by fuzzing: more data than the rows, in a stream cut short,
        // a byte an IDAT chunk; libpng takes it.
        {"too much data, cut short, in 1-byte chunks",
         {Png_of(Ihdr_data(7, 2, 2, 0), {},
                 {{0x78}, {0x01}, {0x63}, {0xc8}, {0xca}, {0x62}, {0x58}, {0x77}, {0x09}, {0x02}, {0x55}, {0xee}, {0x02}, {0x55}}),
          Whole_png::not_taken}},
    };
    for (const auto& [fault, file_and_outcome] : cases) {
        SCOPED_TRACE(fault);
        EXPECT_EQ(Expect_agreement(file_and_outcome.first), file_and_outcome.second);
    }

    // Cut short anywhere, and a byte of the image data changed anywhere
    // (its chunk's CRC made right).
    for (std::size_t length = 8; length < good.size(); length += 7) {
        SCOPED_TRACE("cut to " + std::to_string(length) + " bytes");
        Expect_agreement(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(length)));
    }
    for (std::size_t at = 0; at < data.size(); at += 3) {
        SCOPED_TRACE("image data byte " + std::to_string(at) + " changed");
        std::vector<std::uint8_t> changed = data;
        changed[at] ^= static_cast<std::uint8_t>(1 + at % 255);
        Expect_agreement(Png_of(rgb, {}, {changed}));
    }
}

// The one difference from libpng: a wrong Adler-32 checksum is always
// refused, with libpng's words where it notices the checksum and with ours
// where it does not, wherever the checksum lies among the IDAT chunks.
TEST(PngDifferential, AWrongAdler32IsRefused) {
    const std::vector<std::uint8_t> ihdr = Ihdr_data(40, 30, 8, 2);
    std::vector<std::uint8_t> data = Compress(Rgb_rows(40, 30), 6);
    data.back() ^= 1;
    const std::vector<std::uint8_t> checksum(data.end() - 4, data.end());
    const std::vector<std::uint8_t> stream(data.begin(), data.end() - 4);
    for (const auto& file : {Png_of(ihdr, {}, {data}), Png_of(ihdr, {}, {stream, checksum}),
                             Png_of(ihdr, {}, {stream, {}, checksum})}) {
        const Decodings both = Decode_both(file);
        EXPECT_EQ(both.whole.outcome, Whole_png::checksum_wrong);
        EXPECT_EQ(both.program_failure,
                  both.reference_failure.empty() ? checksum_failure : both.reference_failure);
        EXPECT_NE(both.program_failure, "");
    }
}

namespace {

// A zlib stream written bit by bit, for streams that no encoder writes.
struct Zlib_writer {
    // From an array, not a list: GCC 12 takes a list's copy here for one
    // that may be uninitialized.
    static constexpr std::uint8_t header[2] = {0x78, 0x01};
    std::vector<std::uint8_t> stream{std::begin(header), std::end(header)};
    std::uint32_t bits = 0;
    int count = 0;

    // `length` bits of `value`, least significant first, as deflate's
    // fields and extra bits go.
    void Put(std::uint32_t value, int length) {
        bits |= value << count;
        for (count += length; count >= 8; count -= 8, bits >>= 8) stream.push_back(static_cast<std::uint8_t>(bits));
    }
    // A Huffman code, most significant bit first.
    void Code(std::uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) Put(value >> i & 1, 1);
    }
    // A dynamic block's header declaring `literal_codes` and
    // `distance_codes`, with a precode of two bits for each of the four
    // `precode` symbols (in increasing order), then the code lengths as
    // precode symbols, each with the value of its extra bits.
    void Dynamic_header(std::uint32_t literal_codes, std::uint32_t distance_codes,
                        const std::array<std::uint32_t, 4>& precode,
                        const std::vector<std::pair<std::uint32_t, std::uint32_t>>& lengths) {
        static const std::uint32_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::uint32_t sent = 4;
        for (std::uint32_t i = 0; i < 19; ++i)
            if (std::find(precode.begin(), precode.end(), order[i]) != precode.end()) sent = std::max(sent, i + 1);
        Put(literal_codes - 257, 5);
        Put(distance_codes - 1, 5);
        Put(sent - 4, 4);
        for (std::uint32_t i = 0; i < sent; ++i)
            Put(std::find(precode.begin(), precode.end(), order[i]) != precode.end() ? 2 : 0, 3);
        for (const auto& [symbol, extra] : lengths) {
            Code(static_cast<std::uint32_t>(std::find(precode.begin(), precode.end(), symbol) - precode.begin()), 2);
            if (symbol >= 16) Put(extra, symbol == 16 ? 2 : symbol == 17 ? 3 : 7);
        }
    }
    // The stream, padded to a byte, with the Adler-32 of `data`, what it
    // inflates to.
    std::vector<std::uint8_t> Finish(const std::vector<std::uint8_t>& data) {
        if (count > 0) Put(0, 8 - count);
        const uLong checksum = adler32(1, data.data(), static_cast<uInt>(data.size()));
        for (int shift = 24; shift >= 0; shift -= 8) stream.push_back(static_cast<std::uint8_t>(checksum >> shift));
        return stream;
    }
};

}  // namespace

// The other known differences, from libdeflate 1.14: streams that no encoder
// writes, which zlib refuses and libdeflate decodes. Deflate's length symbols
// 286 and 287 and distance symbols 30 and 31 (286 and 287 as length 258),
// more than 286 literal/length or 30 distance codes declared, a run of code
// lengths in a dynamic block's header that goes past the codes the header
// declares (which libdeflate cuts short), a code of one symbol of one bit
// sent as codeword 1 (zlib takes only 0, libdeflate both), and a length
// symbol in a block whose distance code is empty (libdeflate reads a bit
// for distance 1). The fuzz target's deflate walker finds each of them.
TEST(PngDifferential, StreamsThatZlibRefusesAndLibdeflateDecodes) {
    // A fixed-code block: the row's filter type 0, grey 7, then symbol 286
    // copying it 258 times at distance 1, then the end of the block.
    Zlib_writer length_286;
    length_286.Put(1, 1);  // the last block
    length_286.Put(1, 2);  // fixed codes
    length_286.Code(0x30 + 0, 8);  // literal 0
    length_286.Code(0x30 + 7, 8);  // literal 7
    length_286.Code(0xc0 + (286 - 280), 8);
    length_286.Code(0, 5);  // distance 1
    length_286.Code(0, 7);  // end of block
    std::vector<std::uint8_t> row(260, 7);
    row[0] = 0;

    // A dynamic block whose codes give literal 0 and the end of the block a
    // bit each, for one black grey pixel. Its code lengths are coded with
    // symbol 1 (length 1) as 0, 17 (3 to 10 zeros) as 10 and 18 (11 to 138
    // zeros) as 11; the last run, for the one distance code, gives 3 zeros.
    Zlib_writer long_run;
    long_run.Put(1, 1);   // the last block
    long_run.Put(2, 2);   // dynamic codes
    long_run.Put(0, 5);   // 257 literal/length codes
    long_run.Put(0, 5);   // 1 distance code
    long_run.Put(14, 4);  // 18 code length codes, for 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1
    for (std::uint32_t length : {0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) long_run.Put(length, 3);
    long_run.Code(0, 1);  // literal 0: length 1
    long_run.Code(3, 2);
    long_run.Put(138 - 11, 7);
    long_run.Code(3, 2);
    long_run.Put(117 - 11, 7);  // zeros up to the end of the block
    long_run.Code(0, 1);        // the end of the block: length 1
    long_run.Code(2, 2);
    long_run.Put(0, 3);  // 3 zeros where 1 is left
    long_run.Code(0, 1);  // filter type 0
    long_run.Code(0, 1);  // grey 0
    long_run.Code(1, 1);  // the end of the block

    // Dynamic blocks for the grey row 0, 7, 7, 7, 7: literals 0 and 7, the
    // end of the block and length symbol 257 (3) get two bits each, and the
    // copy's distance is sent as `distance` in `distance_bits`.
    using Lengths = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    const auto copy_of_7 = [](std::uint32_t literal_codes, std::uint32_t distance_codes,
                              const std::array<std::uint32_t, 4>& precode, const Lengths& distance_lengths,
                              std::uint32_t distance, int distance_bits) {
        // 0 and 7 two bits, 1 to 6 zeros, 7, 8 to 255 zeros, 256 and 257.
        Lengths lengths = {{2, 0}, {17, 3}, {2, 0}, {18, 127}, {18, 99}, {2, 0}, {2, 0}};
        lengths.insert(lengths.end(), distance_lengths.begin(), distance_lengths.end());
        Zlib_writer stream;
        stream.Put(1, 1);  // the last block
        stream.Put(2, 2);  // dynamic codes
        stream.Dynamic_header(literal_codes, distance_codes, precode, lengths);
        stream.Code(0, 2);  // literal 0
        stream.Code(1, 2);  // literal 7
        stream.Code(3, 2);  // length 3
        stream.Code(distance, distance_bits);
        stream.Code(2, 2);  // the end of the block
        return stream.Finish({0, 7, 7, 7, 7});
    };
    // One distance code, 0 of one bit, sent as 1.
    const auto one_distance = copy_of_7(258, 1, {1, 2, 17, 18}, {{1, 0}}, 1, 1);
    // No distance code at all, and a bit where the distance would be.
    const auto no_distance = copy_of_7(258, 1, {0, 2, 17, 18}, {{0, 0}}, 0, 1);
    // 287 literal/length codes declared (286 zero), and two distance codes.
    const auto too_many = copy_of_7(287, 2, {1, 2, 17, 18}, {{18, 18}, {1, 0}, {1, 0}}, 0, 1);

    // A block whose only literal/length code is the end of the block, in a
    // bit, sent as 1, then a fixed-code block for one grey pixel 7.
    Zlib_writer one_literal;
    one_literal.Put(0, 1);  // not the last block
    one_literal.Put(2, 2);
    one_literal.Dynamic_header(257, 1, {0, 1, 17, 18}, {{18, 127}, {18, 107}, {1, 0}, {0, 0}});
    one_literal.Code(1, 1);
    one_literal.Put(1, 1);
    one_literal.Put(1, 2);
    one_literal.Code(0x30 + 0, 8);
    one_literal.Code(0x30 + 7, 8);
    one_literal.Code(0, 7);

    // A fixed-code block of zeros, four rows of 16512 black grey pixels:
    // literal 0, 256 copies of 258 bytes at distance 1, then 3 bytes at
    // distance symbol 30 with its extra bits 0, far enough in for libdeflate.
    Zlib_writer distance_30;
    distance_30.Put(1, 1);
    distance_30.Put(1, 2);
    distance_30.Code(0x30 + 0, 8);
    for (int i = 0; i < 256; ++i) {
        distance_30.Code(0xc0 + (285 - 280), 8);
        distance_30.Code(0, 5);
    }
    distance_30.Code(1, 7);  // length 3
    distance_30.Code(30, 5);
    distance_30.Put(0, 13);
    distance_30.Code(0, 7);

    struct Case {
        std::string what;
        std::vector<std::uint8_t> ihdr, stream;
        std::vector<std::uint8_t> last_pixel;
        std::string zlib_words;
        Deflate_feature feature;
    };
    const Case cases[] = {
        {"length symbol 286", Ihdr_data(259, 1, 8, 0), length_286.Finish(row), {7, 7, 7},
         "invalid literal/length code", Deflate_feature::length_286_or_287},
        {"distance symbol 30", Ihdr_data(16512, 4, 8, 0),
         distance_30.Finish(std::vector<std::uint8_t>(4 * 16513, 0)), {0, 0, 0}, "invalid distance code",
         Deflate_feature::distance_30_or_31},
        {"287 literal/length codes", Ihdr_data(4, 1, 8, 0), too_many, {7, 7, 7},
         "too many length or distance symbols", Deflate_feature::too_many_codes},
        {"a run of code lengths past the header", Ihdr_data(1, 1, 8, 0), long_run.Finish({0, 0}), {0, 0, 0},
         "invalid bit length repeat", Deflate_feature::run_past_codes},
        {"one literal/length code sent as 1", Ihdr_data(1, 1, 8, 0), one_literal.Finish({0, 7}), {7, 7, 7},
         "invalid literal/length code", Deflate_feature::one_literal_length_code_sent_as_1},
        {"one distance code sent as 1", Ihdr_data(4, 1, 8, 0), one_distance, {7, 7, 7}, "invalid distance code",
         Deflate_feature::one_distance_code_sent_as_1},
        {"a length without distance codes", Ihdr_data(4, 1, 8, 0), no_distance, {7, 7, 7},
         "invalid distance code", Deflate_feature::length_without_distance_codes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decodings both = Decode_both(Png_of(c.ihdr, {}, {c.stream}));
        ASSERT_EQ(both.whole.outcome, Whole_png::decoded);
        const std::vector<std::uint8_t> rgb = Canvas_rgb(both.whole.bg);
        EXPECT_EQ(std::vector<std::uint8_t>(rgb.end() - 3, rgb.end()), c.last_pixel);
        EXPECT_EQ(both.reference_failure, "image.png: damaged PNG image (IDAT: " + c.zlib_words + ")");
        EXPECT_EQ(First_deflate_feature(c.stream.data(), c.stream.size()), c.feature);
        EXPECT_EQ(Zlib_words(c.feature), c.zlib_words);
    }
}

// The fuzz target's deflate walker finds none of those features in streams
// zlib takes, nor past a refusal of zlib's for something else.
TEST(PngDifferential, TheDeflateWalkerFindsNoFeatureElsewhere) {
    // A fixed-code block: literals 0 and 7, a copy at distance 3 where 2
    // bytes are, then length symbol 286.
    Zlib_writer too_far;
    too_far.Put(1, 1);
    too_far.Put(1, 2);
    too_far.Code(0x30 + 0, 8);
    too_far.Code(0x30 + 7, 8);
    too_far.Code(1, 7);  // length 3
    too_far.Code(2, 5);  // distance 3
    too_far.Code(0xc0 + (286 - 280), 8);
    too_far.Code(0, 5);
    too_far.Code(0, 7);
    // A dynamic block whose first code length repeats the one before it,
    // then declares a run past the codes.
    Zlib_writer repeat_first;
    repeat_first.Put(1, 1);
    repeat_first.Put(2, 2);
    repeat_first.Dynamic_header(257, 1, {0, 1, 16, 18}, {{16, 0}, {18, 127}, {18, 127}, {18, 127}});
    const std::vector<std::uint8_t> rows = Rgb_rows(40, 30);
    const std::pair<std::string, std::vector<std::uint8_t>> streams[] = {
        {"level 0", Compress(rows, 0)},
        {"level 1", Compress(rows, 1)},
        {"level 6", Compress(rows, 6)},
        {"level 9", Compress(rows, 9)},
        {"a 512-byte window", Compress_with_window(rows, 9)},
        {"a distance too far back before symbol 286", too_far.Finish({0, 7, 7, 7, 7})},
        {"a repeat of no code length before a long run", repeat_first.Finish({})},
    };
    for (const auto& [what, stream] : streams) {
        SCOPED_TRACE(what);
        EXPECT_EQ(First_deflate_feature(stream.data(), stream.size()), Deflate_feature::none);
    }
    // Where zlib refuses them, with other words.
    for (const auto& [what, stream] : {streams[5], streams[6]}) {
        SCOPED_TRACE(what);
        z_stream zlib{};
        ASSERT_EQ(inflateInit(&zlib), Z_OK);
        std::vector<std::uint8_t> in = stream, out(64);
        zlib.next_in = in.data();
        zlib.avail_in = static_cast<uInt>(in.size());
        zlib.next_out = out.data();
        zlib.avail_out = static_cast<uInt>(out.size());
        EXPECT_EQ(inflate(&zlib, Z_FINISH), Z_DATA_ERROR);
        EXPECT_STREQ(zlib.msg,
                     what == streams[5].first ? "invalid distance too far back" : "invalid bit length repeat");
        inflateEnd(&zlib);
    }
}
