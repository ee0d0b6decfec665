// Size limits: refused from the header, before anything large is allocated,
// with arithmetic that cannot overflow on a 32-bit build either.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "conversion/flatten.h"
#include "conversion/image_decode.h"
#include "conversion/image_limits.h"
#include "platform/platform.h"
#include "tests/support/files.h"
#include "tests/support/png_writer.h"

namespace {

constexpr std::uint64_t gigabyte = std::uint64_t{1} << 30;
constexpr std::uint64_t size_max_32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t size_max_64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

TEST(Limits, SizeChecks) {
    struct Case {
        std::uint64_t width, height, memory, size_max;
        const char* problem;  // nullptr: accepted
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
        // 4000 × 3000 needs 84 MB for both rasters.
        {4000, 3000, 84 * 1000 * 1000, size_max_64, nullptr},
        {4000, 3000, 80 * 1000 * 1000, size_max_64, "needs 81 MB"},
        // A 32-bit size_t: the RGBA raster must fit in 2 GB, both in 4 GB.
        {23170, 23170, 64 * gigabyte, size_max_32, nullptr},
        {23171, 23171, 64 * gigabyte, size_max_32, "address space"},
        {65500, 65500, 64 * gigabyte, size_max_32, "address space"},
        {60000, 60000, 12 * gigabyte, size_max_64, "more than the 12288 MB"},
    };
    for (const Case& c : cases) {
        const std::string problem = Image_size_problem(c.width, c.height, c.memory, c.size_max);
        if (c.problem == nullptr)
            EXPECT_EQ(problem, "") << c.width << " x " << c.height;
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos)
                << c.width << " x " << c.height << ": " << problem;
    }
}

TEST(Limits, TheMemoryLimitIsHalfOfPhysicalMemoryUnlessSetOtherwise) {
    ASSERT_GT(platform::Physical_memory(), 0u);
    EXPECT_EQ(Raster_memory_limit(), platform::Physical_memory() / 2);
    // As the fuzzer sets it, with a figure small enough to try: 7 MB takes
    // 1000 x 1000 pixels and not 1000 x 1001.
    Set_raster_memory_limit(7 * 1000 * 1000);
    EXPECT_NO_THROW(Check_image_size("a.png", 1000, 1000));
    EXPECT_THROW(Check_image_size("a.png", 1000, 1001), Conversion_failure);
    Set_raster_memory_limit(0);
    EXPECT_EQ(Raster_memory_limit(), platform::Physical_memory() / 2);
}

TEST(Limits, HugeHeadersAreRefusedBeforeDecoding) {
    // Headers alone, with a token IDAT: a decoder that allocated first would
    // be killed or take minutes; these must fail at once.
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
        {65535, 65535}, {100000, 1}, {1, 100000}, {60000, 60000}, {0x7fffffff, 0x7fffffff}};
    Scratch_folder folder;
    for (const auto& [width, height] : sizes) {
        const auto png = Png_from_chunks({Chunk("IHDR", Ihdr_data(width, height, 8, 6)),
                                          Chunk("IDAT", Deflate({0, 1, 2, 3, 4})), Chunk("IEND", {})});
        const auto path = folder.path / "bomb.png";
        Write_bytes(path, png);
        std::FILE* file = std::fopen(path.string().c_str(), "rb");
        ASSERT_NE(file, nullptr);
        std::string message;
        try {
            Decode_image(file, "bomb.png");
        } catch (const Conversion_failure& failure) {
            message = failure.what();
        }
        std::fclose(file);
        EXPECT_EQ(message.rfind("bomb.png: the image is ", 0), 0u) << width << " x " << height << ": " << message;
    }
}
