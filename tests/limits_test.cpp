// Size limits: refused from the header, before anything large is allocated,
// with arithmetic that cannot overflow on a 32-bit build either.
#include <gtest/gtest.h>
// jpeglib.h needs size_t and FILE declared before it.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <tuple>

#include "conversion/flatten.h"
#include "conversion/image_decode.h"
#include "conversion/image_limits.h"
#include "platform/mountinfo.h"
#include "platform/platform.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/files.h"
#include "tests/support/gif_writer.h"
#include "tests/support/jpeg_reader.h"
#include "tests/support/png_writer.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t gigabyte = std::uint64_t{1} << 30;
constexpr std::uint64_t size_max_32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t size_max_64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

TEST(Limits, SizeChecks) {
    struct Case {
        std::uint64_t width, height, memory, size_max;
        const char* problem;  // nullptr: accepted
        std::uint64_t decoder = 0;  // the decoder's own working memory
    };
    const Case cases[] = {
        {1, 1, gigabyte, size_max_32, nullptr},
        {65500, 1, gigabyte, size_max_32, nullptr},
        {65501, 1, 64 * gigabyte, size_max_64, "at most 65500"},
        {1, 65501, 64 * gigabyte, size_max_64, "at most 65500"},
        {100000, 1, 64 * gigabyte, size_max_64, "at most 65500"},
        {0, 10, gigabyte, size_max_64, "no pixels"},
        {10, 0, gigabyte, size_max_64, "no pixels"},
        {65500, 65500, 64 * gigabyte, size_max_64, nullptr},
        // 4000 × 3000 needs 48,000,000 bytes, 46 MB, for its canvas of 4
        // bytes a pixel.
        {4000, 3000, 48 * 1000 * 1000, size_max_64, nullptr},
        {4000, 3000, 47 * 1000 * 1000, size_max_64, "needs 46 MB"},
        // A 32-bit size_t: the canvas must fit in 2 GB, with the decoder's
        // memory in 4 GB.
        {23170, 23170, 64 * gigabyte, size_max_32, nullptr},
        {23171, 23171, 64 * gigabyte, size_max_32, "address space"},
        // The product counts, not the longer side: 65500 × 8196 × 4 < 2^31 - 1.
        {65500, 8196, 64 * gigabyte, size_max_32, nullptr},
        {65500, 8197, 64 * gigabyte, size_max_32, "address space"},
        {65500, 65500, 64 * gigabyte, size_max_32, "address space"},
        {60000, 60000, 12 * gigabyte, size_max_64, "more than the 12288 MB"},
        // The decoder's memory counts with the canvas: a progressive
        // 1000 x 1000 4:4:4 JPEG keeps 6 MB of coefficients.
        {1000, 1000, 10 * 1000 * 1000, size_max_32, nullptr, 6 * 1000 * 1000},
        {1000, 1000, 10 * 1000 * 1000 - 1, size_max_64, "needs 10 MB", 6 * 1000 * 1000},
        {16384, 16384, 64 * gigabyte, size_max_32, nullptr, 2 * gigabyte},
        {16384, 16384, 64 * gigabyte, size_max_32, "address space", 3 * gigabyte},
    };
    for (const Case& c : cases) {
        const std::string problem =
            Image_size_problem(c.width, c.height, c.memory, c.size_max, c.decoder);
        if (c.problem == nullptr)
            EXPECT_EQ(problem, "") << c.width << " x " << c.height;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos)
                << c.width << " x " << c.height << ": " << problem;
    }
}

TEST(Limits, TheMemoryLimitIsHalfOfPhysicalMemoryUnlessSetOtherwise) {
    ASSERT_GT(platform::Physical_memory(), 0u);
    // Less where the tests run under a limit of their own, as in a container,
    // or in a smaller address space: 4 GB at most, for a 32-bit program on
    // 64-bit Windows.
    if (sizeof(void*) == 4) {
        EXPECT_LT(Raster_memory_limit(), 4 * gigabyte);
    }
    const std::uint64_t half = platform::Physical_memory() / 2;
    EXPECT_EQ(Raster_memory_limit(), std::min(half, platform::Process_memory_limit()));
    // As the fuzzer sets it, with a figure small enough to try: 4 MB takes
    // 1000 x 1000 pixels and not 1000 x 1001.
    Set_raster_memory_limit(4 * 1000 * 1000);
    EXPECT_NO_THROW(Check_image_size("a.png", 1000, 1000));
    EXPECT_THROW(Check_image_size("a.png", 1000, 1001), Conversion_failure);
    Set_raster_memory_limit(0);
    EXPECT_EQ(Raster_memory_limit(), std::min(half, platform::Process_memory_limit()));
}

TEST(Limits, TheDocumentationGivesTheMegabytesTheMessagesPrint) {
    const std::string message = Image_size_problem(4000, 3000, 1, size_max_64);
    const std::size_t at = message.find("needs ");
    ASSERT_NE(at, std::string::npos) << message;
    const std::string needs = message.substr(at + 6, message.find(" MB", at) - at - 6);
    // The example in each, with the space the manual page keeps unbroken.
    const std::pair<const char*, std::string> documents[] = {
        {"/README.md", "A 4000 \xc3\x97 3000 PNG needs " + needs + " MB"},
        {"/doc/whitematte.1.in", "A 4000\\(mu3000 PNG needs " + needs + "\\ MB"},
    };
    for (const auto& [name, example] : documents) {
        const std::string text = Read_text(Path_of(std::string(WHITEMATTE_SOURCE_DIR) + name));
        EXPECT_NE(text.find(example), std::string::npos) << name << " does not say: " << example;
    }
}

#ifndef _WIN32
TEST(Limits, CgroupMountsAreReadWithTheirEscapedPathsDecoded) {
    // The kernel writes a space, tab, newline or backslash in a path as an
    // octal escape; a cgroup mounted at such a path must still be found.
    struct Case {
        const char* line;
        platform::Mount mount;
    };
    const Case cases[] = {
        {"30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
         "rw,nsdelegate,memory_recursiveprot",
         {"/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate,memory_recursiveprot"}},
        {"41 30 0:35 / /mnt/cgroup\\040v2 rw,relatime - cgroup2 none rw", {"/", "/mnt/cgroup v2", "cgroup2", "rw"}},
        // No optional fields, and two of them.
        {"35 25 0:30 / /sys/fs/cgroup/memory rw,nosuid - cgroup cgroup rw,memory",
         {"/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory"}},
        {"36 25 0:31 /docker\\040one /cg\\011mem rw shared:5 master:1 - cgroup c\\040g rw,cpu,memory",
         {"/docker one", "/cg\tmem", "cgroup", "rw,cpu,memory"}},
        {"37 25 0:32 / /a\\012b\\134c\\134\\134 rw - cgroup2 none rw", {"/", "/a\nb\\c\\\\", "cgroup2", "rw"}},
        // A backslash without three octal digits after it is kept.
        {"38 25 0:33 / /x\\04\\9 rw - cgroup2 none rw", {"/", "/x\\04\\9", "cgroup2", "rw"}},
    };
    for (const Case& c : cases) {
        const platform::Mount mount = platform::Parse_mount(c.line);
        EXPECT_EQ(mount.root, c.mount.root) << c.line;
        EXPECT_EQ(mount.mount_point, c.mount.mount_point) << c.line;
        EXPECT_EQ(mount.type, c.mount.type) << c.line;
        EXPECT_EQ(mount.options, c.mount.options) << c.line;
    }
}
#endif

namespace {

// `jpeg` with the size in its SOF0 or SOF2 header replaced.
std::vector<std::uint8_t> With_jpeg_size(std::vector<std::uint8_t> jpeg, std::uint16_t width,
                                         std::uint16_t height) {
    for (size_t at = 2; at + 9 < jpeg.size(); ++at)
        if (jpeg[at] == 0xff && (jpeg[at + 1] == 0xc0 || jpeg[at + 1] == 0xc2)) {
            jpeg[at + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[at + 6] = static_cast<std::uint8_t>(height);
            jpeg[at + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[at + 8] = static_cast<std::uint8_t>(width);
            return jpeg;
        }
    throw std::runtime_error("no SOF0 or SOF2 marker");
}

// The message with which decoding `bytes` as bomb.png fails, or "".
std::string Decoding_failure(const std::vector<std::uint8_t>& bytes) {
    Scratch_folder folder;
    const auto path = folder.path / "bomb.png";
    Write_bytes(path, bytes);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(Open_file(path), std::fclose);
    if (file == nullptr) throw std::runtime_error("cannot open " + Utf8_of(path));
    try {
        Decode_image(file.get(), "bomb.png");
    } catch (const Conversion_failure& failure) {
        return failure.what();
    }
    return "";
}

// Sets the memory limit for one test.
struct Memory_limit {
    explicit Memory_limit(std::uint64_t bytes) { Set_raster_memory_limit(bytes); }
    ~Memory_limit() { Set_raster_memory_limit(0); }
};

// `png` with the last byte of its first chunk's CRC changed.
std::vector<std::uint8_t> With_bad_crc(std::vector<std::uint8_t> png) {
    png[8 + 4 + 4 + 13 + 3] ^= 1;
    return png;
}

}  // namespace

TEST(Limits, HugeAndEmptyHeadersAreRefusedBeforeDecoding) {
    // Headers alone, with a token of image data: a decoder that allocated
    // first would be killed or take minutes; these must fail at once. The
    // limit is set so that 60000 x 60000 is too large on any machine.
    const Memory_limit limit(std::uint64_t{4} << 30);
    const std::vector<std::uint8_t> jpeg = Encode_test_jpeg(8, 8, 1, std::vector<std::uint8_t>(64, 128));
    const auto png = [](std::uint32_t width, std::uint32_t height) {
        return Png_from_chunks({Chunk("IHDR", Ihdr_data(width, height, 8, 6)),
                                Chunk("IDAT", Deflate({0, 1, 2, 3, 4})), Chunk("IEND", {})});
    };
    const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
        {png(65535, 65535), "the image is 65535 x 65535 pixels"},
        {png(100000, 1), "the image is 100000 x 1 pixels"},
        {png(1, 100000), "the image is 1 x 100000 pixels"},
        {png(60000, 60000), "the image is 60000 x 60000 pixels"},
        {png(0x7fffffff, 0x7fffffff), "the image is 2147483647 x 2147483647 pixels"},
        // A damaged header is damage, whatever size it claims.
        {With_bad_crc(png(0x7fffffff, 0x7fffffff)), "damaged PNG image (IHDR: CRC error)"},
        // libpng itself refuses a header without pixels.
        {png(0, 10), "damaged PNG image"},
        // libjpeg refuses more than 65500 a side itself, as it reads the header.
        {With_jpeg_size(jpeg, 65535, 65535), "damaged or unsupported JPEG image (Maximum supported"},
        {With_jpeg_size(jpeg, 60000, 60000), "the image is 60000 x 60000 pixels"},
        {With_jpeg_size(jpeg, 65500, 65500), "the image is 65500 x 65500 pixels"},
        {With_jpeg_size(jpeg, 10, 0), "damaged or unsupported JPEG image"},
    };
    for (const auto& [bytes, expected] : cases) {
        const std::string message = Decoding_failure(bytes);
        EXPECT_EQ(message.rfind("bomb.png: " + expected, 0), 0u) << message;
    }
}

namespace {

// Rows of mid grey for an image `width` pixels wide.
std::function<void(int, std::uint8_t*)> Grey_rows(int width) {
    return [width](int, std::uint8_t* rgb) { std::fill_n(rgb, 3 * width, 128); };
}

}  // namespace

#ifdef __i386__
TEST(Limits, AThirtyTwoBitProgramRefusesFromTheHeaderWhatItCannotAddress) {
    // A canvas of just over 2 GB: within a 32-bit size_t, beyond the
    // largest block the process can address.
    const std::string message = Decoding_failure(Png_from_chunks(
        {Chunk("IHDR", Ihdr_data(23171, 23171, 8, 6)), Chunk("IDAT", Deflate({0})), Chunk("IEND", {})}));
    EXPECT_EQ(message, "bomb.png: the image is 23171 x 23171 pixels, too large for this program's address space");
}
#endif

TEST(Limits, AProgressiveJpegsCoefficientsCountInItsSize) {
    // 1000 x 1000 pixels take 3 MB of RGB canvas; a progressive file also
    // keeps 6 MB of coefficients while a baseline one keeps a few rows.
    const Memory_limit limit(8 * 1000 * 1000);
    EXPECT_EQ(Decoding_failure(Encode_progressive_jpeg(1000, 1000, Grey_rows(1000))),
              "bomb.png: the image is 1000 x 1000 pixels and needs 9 MB of memory, more than "
              "the 8 MB this computer allows for one image");
    EXPECT_EQ(Decoding_failure(Encode_test_jpeg(1000, 1000, 3, std::vector<std::uint8_t>(3000000, 128))),
              "");
}

TEST(Limits, LibjpegBeyondItsMemoryCapRunsOutOfMemory) {
    // Room for an 8 x 64 image's rasters and coefficients, not for libjpeg's
    // tables and buffers as well: with no backing store, libjpeg stops when
    // it would have to keep the eight rows of blocks in pieces.
    const Memory_limit limit(7 * 8 * 64 + 3 * 8 * 128);
    const auto jpeg = Encode_progressive_jpeg(8, 64, Grey_rows(8));
    EXPECT_THROW(Decoding_failure(jpeg), std::bad_alloc);
}

TEST(Limits, AProgressiveJpegBeyondTwoGigabytesOfCoefficientsConverts) {
    // 19500 x 19500 pixels, 4:4:4: 2.3 GB of coefficients, more than a
    // 32-bit long can count, and 1.1 GB of RGB canvas.
    constexpr int side = 19500;
    const std::uint64_t needs = std::uint64_t{side} * side * 3 +
                                std::uint64_t{3} * 2438 * 2438 * 128;
    Scratch_folder folder;
    if (needs > Raster_memory_limit()) {
        // Refused from the header here (a 32-bit program, a smaller
        // machine), so a small file with that size in its header will do.
        Write_bytes(folder.path / "x.png",
                    With_jpeg_size(Encode_progressive_jpeg(16, 16, Grey_rows(16)), side, side));
        const Program_result run = Run_whitematte(folder.path);
        EXPECT_EQ(run.exit_code, 1);
        const std::string size = "x.png: the image is 19500 x 19500 pixels";
        EXPECT_TRUE(run.errors.find(size + " and needs 3265 MB") != std::string::npos ||
                    run.errors.find(size + ", too large for this program's address space") !=
                        std::string::npos)
            << run.errors;
        return;
    }
    // A smooth blend, red across and green down, that survives both encodings.
    const auto blend = [](int x, int y, int channel) {
        return channel == 0 ? x * 255 / (side - 1) : channel == 1 ? y * 255 / (side - 1) : 128;
    };
    Write_bytes(folder.path / "x.png",
                Encode_progressive_jpeg(side, side, [&](int y, std::uint8_t* rgb) {
                    for (int x = 0; x < side; ++x)
                        for (int c = 0; c < 3; ++c)
                            rgb[3 * x + c] = static_cast<std::uint8_t>(blend(x, y, c));
                }));
    const Program_result run = Run_whitematte(folder.path);
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    const Decoded_jpeg jpeg = Decode_jpeg_file(Read_bytes(folder.path / "x.jpg"));
    ASSERT_EQ(jpeg.width, side);
    ASSERT_EQ(jpeg.height, side);
    for (const auto& [x, y] : {std::pair{0, 0}, {side - 1, 0}, {0, side - 1}, {9750, 9750}, {side - 1, side - 1}})
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(jpeg.rgb[(size_t{std::uint32_t(y)} * side + x) * 3 + c], blend(x, y, c), 6)
                << x << ", " << y << " channel " << c;
}

namespace {

// A 64 x 48 RGBA noise image as IHDR data and compressed rows, to be stored
// in odd but valid ways.
std::vector<std::uint8_t> Noise_rows() {
    std::minstd_rand random(3);
    std::vector<std::uint8_t> rows;
    for (int y = 0; y < 48; ++y) {
        rows.push_back(0);
        for (int x = 0; x < 64 * 4; ++x) rows.push_back(static_cast<std::uint8_t>(random()));
    }
    return Deflate(rows);
}

const std::vector<std::uint8_t> noise_ihdr = Ihdr_data(64, 48, 8, 6);

// A chunk whose length field says `length`, followed only by `data`: the
// file ends inside it.
std::vector<std::uint8_t> Cut_chunk(const std::string& type, std::uint32_t length,
                                    const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> chunk = Chunk(type, data);
    for (int i = 0; i < 4; ++i) chunk[i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
    chunk.resize(8 + data.size());
    return chunk;
}

}  // namespace

TEST(Limits, HostileFilesAreRefusedOrConvertedInLittleMemory) {
    // CTest's TIMEOUT stands guard against a case that would take minutes.
    const std::vector<std::uint8_t> idat = Noise_rows();
    std::vector<std::vector<std::uint8_t>> tiny_idats = {Chunk("IHDR", noise_ihdr)};
    for (std::uint8_t byte : idat) tiny_idats.push_back(Chunk("IDAT", {byte}));
    tiny_idats.push_back(Chunk("IEND", {}));
    const std::vector<std::uint8_t> text(4 << 20, 'x');
    const auto plain = Png_from_chunks({Chunk("IHDR", noise_ihdr), Chunk("IDAT", idat), Chunk("IEND", {})});

    // The JPEG every convertible case must give: that of the plain image.
    Scratch_folder reference;
    Write_bytes(reference.path / "x.png", plain);
    ASSERT_EQ(Run_whitematte(reference.path).exit_code, 0);
    const std::vector<std::uint8_t> expected_jpeg = Read_bytes(reference.path / "x.jpg");

    const auto bytes = [](std::vector<std::uint8_t> file) {
        return [file](const fs::path& path) { Write_bytes(path, file); };
    };
    struct Case {
        std::string what;
        std::function<void(const fs::path&)> write;
        std::string refusal;  // empty: converts to expected_jpeg
    };
    const Case cases[] = {
        {"1 x 1 image whose IDAT inflates to 2 GB of zeros",
         [](const fs::path& path) { Write_zero_bomb(path, Ihdr_data(1, 1, 8, 2), std::uint64_t{2} << 30); },
         "damaged PNG image (too much image data)"},
        {"the same, interlaced, 256 MB",
         [](const fs::path& path) { Write_zero_bomb(path, Ihdr_data(1, 1, 8, 2, 1), std::uint64_t{256} << 20); },
         "damaged PNG image (too much image data)"},
        {"IDAT longer than the file",
         bytes(Png_from_chunks({Chunk("IHDR", noise_ihdr), Cut_chunk("IDAT", 1000000, idat)})),
         "damaged PNG image (the file ends too early)"},
        {"text chunk of 2 GB in a small file",
         bytes(Png_from_chunks({Chunk("IHDR", noise_ihdr), Cut_chunk("tEXt", 0x7fffffff, {'a', 0, 'b'})})),
         "damaged PNG image"},
        {"chunk length beyond 2^31 - 1",
         bytes(Png_from_chunks({Chunk("IHDR", noise_ihdr), Cut_chunk("IDAT", 0x80000000, idat)})),
         "damaged PNG image"},
        {"one IDAT chunk per compressed byte", bytes(Png_from_chunks(tiny_idats)), ""},
        {"a 4 MB text chunk",
         bytes(Png_from_chunks({Chunk("IHDR", noise_ihdr), Chunk("tEXt", text), Chunk("IDAT", idat),
                                Chunk("IEND", {})})),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch_folder folder;
        c.write(folder.path / "x.png");
        const Program_result run = Run_whitematte(folder.path);
        if (c.refusal.empty()) {
            EXPECT_EQ(run.exit_code, 0) << run.errors;
            EXPECT_EQ(Read_bytes(folder.path / "x.jpg"), expected_jpeg);
        } else {
            EXPECT_EQ(run.exit_code, 1);
            EXPECT_EQ(run.errors.rfind(With_line_ends("whitematte: x.png: " + c.refusal), 0), 0u) << run.errors;
            EXPECT_EQ(Folder_names(folder.path), std::vector<std::string>{"x.png"});
        }
        // Megabytes at most, where gigabytes are claimed: nothing was held whole.
        EXPECT_LT(run.peak_memory_kb, 128 * 1024);
    }
}

// Images of all-zero rows: transparent, so white, and small files.
TEST(Limits, PeakMemoryOfAConversion) {
    const auto peak_kb = [](const std::vector<std::uint8_t>& ihdr, std::uint64_t rows_bytes) {
        Scratch_folder folder;
        Write_zero_bomb(folder.path / "x.png", ihdr, rows_bytes);
        const Program_result run = Run_whitematte(folder.path);
        EXPECT_EQ(run.exit_code, 0) << run.errors;
        return run.peak_memory_kb;
    };
    // The bound above holds only if the figure is real: a 2000 x 2000 RGBA
    // image's rows take 16 MB, and are flattened where they lie.
    const long rgba = peak_kb(Ihdr_data(2000, 2000, 8, 6), 2000 * (1 + 2000 * 4));
    EXPECT_GE(rgba, 16 * 1000 * 1000 / 1024);
    EXPECT_LT(rgba, 128 * 1024);
    // 16-bit RGBA rows inflate to 8 bytes a pixel: for 3000 x 2000, 48 MB,
    // in which the canvas is made. So the peak is the rows alone, 32 MB above
    // the other image's peak (4 MB to spare), not 18 MB more for a canvas of
    // its own.
    const long rgba_16 = peak_kb(Ihdr_data(3000, 2000, 16, 6), 2000 * (1 + 3000 * 8));
    EXPECT_GE(rgba_16, 48 * 1000 * 1000 / 1024);
    EXPECT_LT(rgba_16, rgba + (48 - 16 + 4) * 1000 * 1000 / 1024);
}

TEST(Limits, AGifImageFarBeyondItsScreenTakesTheTimeOfItsFileNotOfItsPixels) {
    // 65535 x 65535 zeros in 1.7 MB: expanding every pixel took 11 s, a
    // code of the data stands for 3839 of them. Each case in well under that.
    struct Case {
        const char* what;
        std::uint16_t screen_width, screen_height;
        bool interlaced;
    };
    const Case cases[] = {
        {"a 1 x 1 screen", 1, 1, false},
        {"a 1 x 2 screen, interlaced: row 1 comes in the last pass", 1, 2, true},
        {"a screen one pixel wide and as high as a JPEG can be", 1, 65500, false},
        {"a screen as wide as a JPEG can be and two rows high, interlaced", 65500, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gif_fixture gif;
        gif.screen_width = c.screen_width;
        gif.screen_height = c.screen_height;
        gif.global_table = {10, 200, 30, 0, 0, 0};
        Gif_image image;
        image.width = image.height = 65535;
        image.interlaced = c.interlaced;
        image.zeros = true;
        gif.images = {image};
        const std::vector<std::uint8_t> bytes = Write_gif(gif);
        const std::clock_t start = std::clock();
        const Canvas canvas = Decode_bytes(bytes);
        EXPECT_LT(double(std::clock() - start) / CLOCKS_PER_SEC, 4.0);
        ASSERT_EQ(canvas.width, c.screen_width);
        ASSERT_EQ(canvas.height, c.screen_height);
        const std::vector<std::uint8_t> rgb = Canvas_rgb(canvas);
        for (size_t p = 0; p < rgb.size(); p += 3)
            ASSERT_TRUE(rgb[p] == 10 && rgb[p + 1] == 200 && rgb[p + 2] == 30) << "pixel " << p / 3;
    }
}

namespace {

// A 64 x 48 noise image, grey or YCbCr 4:2:0, as a JPEG of the scans
// `script` gives, or of libjpeg's own progressive script if it is empty.
std::vector<std::uint8_t> Jpeg_of_scans(int components, const std::vector<jpeg_scan_info>& script) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* data = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &data, &size);
    cinfo.image_width = 64;
    cinfo.image_height = 48;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    if (script.empty()) {
        jpeg_simple_progression(&cinfo);
    } else {
        cinfo.scan_info = script.data();
        cinfo.num_scans = static_cast<int>(script.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::minstd_rand random(5);
    std::vector<std::uint8_t> row(64 * size_t(components));
    while (cinfo.next_scanline < cinfo.image_height) {
        for (std::uint8_t& sample : row) sample = static_cast<std::uint8_t>(random());
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::vector<std::uint8_t> file(data, data + size);
    jpeg_destroy_compress(&cinfo);
    std::free(data);
    return file;
}

// A grey image's DC scan, then AC bands of one coefficient each up to the
// last, which takes the rest: `scans` in all, each over every block once.
std::vector<jpeg_scan_info> Single_coefficient_scans(int scans) {
    std::vector<jpeg_scan_info> script = {{1, {0}, 0, 0, 0, 0}};
    for (int k = 1; k < scans; ++k) script.push_back({1, {0}, k, k == scans - 1 ? 63 : k, 0, 0});
    return script;
}

}  // namespace

TEST(Limits, AProgressiveJpegOfMoreScansThanAnyEncoderWritesIsRefused) {
    // The scans' work counts, in passes over the image's blocks, not their
    // number: a refinement of the 63 AC coefficients counts 8.
    std::vector<jpeg_scan_info> refinements = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 5}};
    for (int bit = 5; bit > 0; --bit) refinements.push_back({1, {0}, 1, 63, bit, bit - 1});
    const std::string refused =
        "bomb.png: damaged or unsupported JPEG image (more scans than any encoder writes: ";
    const std::tuple<std::string, std::vector<std::uint8_t>, std::string> cases[] = {
        {"libjpeg's progressive script, grey: 20 passes", Jpeg_of_scans(1, {}), ""},
        {"libjpeg's progressive script, colour", Jpeg_of_scans(3, {}), ""},
        {"40 scans of one pass each", Jpeg_of_scans(1, Single_coefficient_scans(40)), ""},
        {"41 scans of one pass each", Jpeg_of_scans(1, Single_coefficient_scans(41)),
         refused + "41 scans, more work than decoding the image 40 times)"},
        {"7 scans, 5 of them full refinements: 42 passes", Jpeg_of_scans(1, refinements),
         refused + "7 scans, more work than decoding the image 40 times)"},
    };
    for (const auto& [what, jpeg, message] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(Decoding_failure(jpeg), message);
    }
}
