// TIFFs of the kinds that Debian's security fixes of libtiff 4.5.0 are
// about, run through the program: BigTIFF strips whose 64-bit byte counts
// lie beyond 4 GiB, which a 32-bit count would truncate to a small one, and
// PixarLog strips of several rows, which the fixed decoder reads row by row.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t width = 16, height = 8;

void Put(Bytes& bytes, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// PixarLog's 11-bit codes and the 8-bit samples libtiff decodes them to:
// its table gives round(255 × e^((code − 1250) / 250)), and 0 for code 0,
// none of them within 0.2 of a half.
constexpr std::uint16_t codes[8] = {0, 300, 700, 900, 1000, 1100, 1200, 1500};
constexpr std::uint8_t samples[8] = {0, 6, 28, 63, 94, 140, 209, 255};

int Level(std::uint32_t x, std::uint32_t y, int channel) { return static_cast<int>((x + 2 * y + 3 * channel) % 8); }

// The image as PixarLog stores it in one strip of every row: each row's
// first pixel as codes, the others as differences from the pixel before,
// modulo 2^11, in 16 bits; deflated with stored blocks (zlib format).
Bytes Pixarlog_strip() {
    Bytes codes_le;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) {
                const unsigned code = codes[Level(x, y, c)];
                const unsigned before = x == 0 ? 0 : codes[Level(x - 1, y, c)];
                Put(codes_le, (code - before) & 0x7ff, 2);
            }
    Bytes zlib = {0x78, 0x01};
    zlib.push_back(1);  // the final block, stored
    Put(zlib, codes_le.size(), 2);
    Put(zlib, ~codes_le.size() & 0xffff, 2);
    zlib.insert(zlib.end(), codes_le.begin(), codes_le.end());
    std::uint32_t a = 1, b = 0;
    for (const std::uint8_t byte : codes_le) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    for (int shift = 24; shift >= 0; shift -= 8) zlib.push_back(static_cast<std::uint8_t>(((b << 16 | a) >> shift)));
    return zlib;
}

// The same image, uncompressed: what the PixarLog strip decodes to.
Bytes Plain_strip() {
    Bytes pixels;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c) pixels.push_back(samples[Level(x, y, c)]);
    return pixels;
}

constexpr std::uint16_t no_compression = 1, pixarlog = 32909;

// A little-endian BigTIFF of one RGB strip, its StripOffsets and
// StripByteCounts LONG8 values, the count as given.
Bytes Bigtiff(std::uint16_t compression, const Bytes& strip, std::uint64_t byte_count) {
    struct Entry {
        std::uint16_t tag, type;
        std::uint64_t count, value;
    };
    constexpr std::uint16_t short_type = 3, long_type = 4, long8 = 16;
    constexpr std::uint64_t entries = 10, data_at = 16 + 8 + entries * 20 + 8;
    const Entry ifd[entries] = {
        {256, long_type, 1, width},
        {257, long_type, 1, height},
        {258, short_type, 3, 8 | 8u << 16 | std::uint64_t{8} << 32},
        {259, short_type, 1, compression},
        {262, short_type, 1, 2},  // RGB
        {273, long8, 1, data_at},
        {277, short_type, 1, 3},
        {278, long_type, 1, height},
        {279, long8, 1, byte_count},
        {284, short_type, 1, 1},  // one plane
    };
    Bytes file = {'I', 'I'};
    Put(file, 43, 2);
    Put(file, 8, 2);
    Put(file, 0, 2);
    Put(file, 16, 8);
    Put(file, entries, 8);
    for (const Entry& entry : ifd) {
        Put(file, entry.tag, 2);
        Put(file, entry.type, 2);
        Put(file, entry.count, 8);
        Put(file, entry.value, 8);
    }
    Put(file, 0, 8);
    file.insert(file.end(), strip.begin(), strip.end());
    return file;
}

struct Timed_run {
    Program_result result;
    double seconds = 0;
};

Timed_run Run_timed(const fs::path& folder) {
    const auto start = std::chrono::steady_clock::now();
    Timed_run run{Run_whitematte(folder), 0};
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

}  // namespace

TEST(TiffFixes, PixarlogStripsOfSeveralRowsConvertAsTheirPixels) {
    // The uncompressed twin is converted in the same run; so both give one
    // JPEG only if every row of the PixarLog strip decodes to its pixels.
    Scratch_folder folder;
    const Bytes strip = Pixarlog_strip();
    Write_bytes(folder.path / "a.png", Bigtiff(pixarlog, strip, strip.size()));
    Write_bytes(folder.path / "b.png", Bigtiff(no_compression, Plain_strip(), Plain_strip().size()));
    const Timed_run run = Run_timed(folder.path);
    ASSERT_EQ(run.result.exit_code, 0) << run.result.errors;
    EXPECT_EQ(Read_bytes(folder.path / "a.jpg"), Read_bytes(folder.path / "b.jpg"));
    EXPECT_LT(run.seconds, 10.0);
    EXPECT_LT(run.result.peak_memory_kb, 128 * 1024);
}

TEST(TiffFixes, StripByteCountsBeyond4GibAreNotTruncated) {
    // Each count's low 32 bits are the strip's true size (or 0), which a
    // reader that truncated it would take and read on. A compressed strip
    // is refused, as it lies past the file's end; an uncompressed single
    // strip has a size its rows give, which libtiff takes instead of the
    // count, so it converts to its pixels.
    const std::uint64_t gib_4 = std::uint64_t{1} << 32;
    const Bytes pixarlog_strip = Pixarlog_strip(), plain_strip = Plain_strip();
    Scratch_folder reference;
    Write_bytes(reference.path / "x.png", Bigtiff(no_compression, plain_strip, plain_strip.size()));
    ASSERT_EQ(Run_whitematte(reference.path).exit_code, 0);
    const Bytes pixels_jpeg = Read_bytes(reference.path / "x.jpg");
    struct Case {
        const char* what;
        Bytes file;
        bool converts;
    };
    const Case cases[] = {
        {"PixarLog, 4 GiB more than the strip", Bigtiff(pixarlog, pixarlog_strip, gib_4 + pixarlog_strip.size()),
         false},
        {"PixarLog, exactly 4 GiB", Bigtiff(pixarlog, pixarlog_strip, gib_4), false},
        {"uncompressed, 4 GiB more than the strip", Bigtiff(no_compression, plain_strip, gib_4 + plain_strip.size()),
         true},
        {"uncompressed, the largest count", Bigtiff(no_compression, plain_strip, ~std::uint64_t{0}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch_folder folder;
        Write_bytes(folder.path / "x.png", c.file);
        const Timed_run run = Run_timed(folder.path);
        EXPECT_EQ(run.result.signal, 0);
        if (c.converts) {
            EXPECT_EQ(run.result.exit_code, 0) << run.result.errors;
            EXPECT_EQ(Read_bytes(folder.path / "x.jpg"), pixels_jpeg);
        } else {
            EXPECT_EQ(run.result.exit_code, 1);
            EXPECT_EQ(run.result.errors.rfind(With_line_ends("whitematte: x.png: "), 0), 0u) << run.result.errors;
            EXPECT_EQ(Folder_names(folder.path), std::vector<std::string>{"x.png"});
        }
        EXPECT_LT(run.seconds, 10.0);
        EXPECT_LT(run.result.peak_memory_kb, 128 * 1024);
    }
}
