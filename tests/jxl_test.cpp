// JPEG XL files of tests/make_format_samples.py (written by cjxl), cut short
// or damaged, and headers made here that claim large pictures: refused with
// what is wrong, sizes checked from the header before libjxl decodes, the
// layers of the first picture bounded, and the one thread it decodes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "conversion/image_limits.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/files.h"
#include "tests/support/format_samples.h"
#include "tests/support/run_program.h"
#include "tests/support/threads.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Cut(const std::string& stem, std::size_t keep_of_ten) {
    const Bytes whole = Sample(stem);
    return Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() * keep_of_ten / 10));
}

// Bits as a JPEG XL codestream holds them, each byte from its lowest bit.
struct Bit_writer {
    Bytes bytes;
    int used = 8;
    void Put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i, ++used) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() = static_cast<std::uint8_t>(bytes.back() | ((value >> i) & 1) << used);
        }
    }
};

// A codestream's signature, its size header for `width` x `height` (each
// side as 1 + an 18-bit value), and default image metadata: a still sRGB
// picture of 8 bits, whose frames the file does not hold.
Bytes Codestream_header(std::uint32_t width, std::uint32_t height) {
    Bit_writer out;
    out.Put(0xff, 8);
    out.Put(0x0a, 8);
    out.Put(0, 1);  // not a small size
    out.Put(2, 2);  // an 18-bit height
    out.Put(height - 1, 18);
    out.Put(0, 3);  // no ratio: the width follows
    out.Put(2, 2);
    out.Put(width - 1, 18);
    out.Put(1, 1);  // all metadata default
    return out.bytes;
}

}  // namespace

TEST(DecodeJxl, CutOrDamagedFilesAreRefusedWithWhatIsWrong) {
    const auto corrupt = [](const std::string& stem, std::size_t from_of_ten) {
        Bytes bytes = Sample(stem);
        for (std::size_t i = bytes.size() * from_of_ten / 10, end = i + 40; i < end && i < bytes.size(); ++i)
            bytes[i] ^= 0x5a;
        return bytes;
    };
    const std::pair<std::string, Bytes> exact[] = {
        {"damaged JPEG XL image (the file ends too early)", {0xff, 0x0a}},
        {"damaged JPEG XL image (the file ends too early)", Cut("jxl-rgb-lossless", 1)},
        {"damaged JPEG XL image (the file ends too early)", Cut("jxl-rgb-lossless", 5)},
        {"damaged JPEG XL image (the file ends too early)", Cut("jxl-rgba-lossy", 9)},
        {"damaged JPEG XL image (the file ends too early)", Cut("jxl-container", 3)},
        {"damaged JPEG XL image (the file ends too early)", Cut("jxl-container", 8)},
        {"damaged JPEG XL image (the file ends too early)", Cut("jxl-animation", 6)},
        {"damaged JPEG XL image (the file ends too early)", Cut("jxl-recompressed-jpeg", 7)},
    };
    for (const auto& [message, bytes] : exact) EXPECT_EQ(Decode_failure(bytes), "image.png: " + message);
    for (const Bytes& bytes : {corrupt("jxl-rgb-lossless", 4), corrupt("jxl-groups-lossy", 5),
                               corrupt("jxl-container", 1), corrupt("jxl-16-bit-rgb-lossy", 6)}) {
        const std::string message = Decode_failure(bytes);
        EXPECT_TRUE(message.starts_with("image.png: damaged JPEG XL image (")) << message;
        EXPECT_TRUE(message.ends_with(")")) << message;
    }
}

TEST(DecodeJxl, OnlyTheProgramsMessageGoesToStandardError) {
    // libjxl prints where it found the damage, from the files of its source.
    Scratch_folder folder;
    Write_bytes(folder.path / "cut.png", Cut("jxl-groups-lossy", 5));
    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.errors, With_line_ends("whitematte: cut.png: damaged JPEG XL image (the file ends too early)\n"));
}

TEST(Limits, JxlSizeIsCheckedFromTheHeaderAndLayersAreBounded) {
    // 20000 x 20000 in a header of 10 bytes: refused under a limit; within
    // one, found cut short before a frame is decoded.
    Set_raster_memory_limit(std::uint64_t{256} << 20);
    const std::string refused = Decode_failure(Codestream_header(20000, 20000));
    Set_raster_memory_limit(std::uint64_t{8} << 30);
    const double start = Cpu_seconds();
    const std::string short_file = Decode_failure(Codestream_header(20000, 20000));
    const double seconds = Cpu_seconds() - start;
    Set_raster_memory_limit(0);
    EXPECT_EQ(refused, "image.png: the image is 20000 x 20000 pixels and needs 2671 MB of memory, more than the "
                       "256 MB this computer allows for one image");
    EXPECT_EQ(short_file, "image.png: damaged JPEG XL image (the file ends too early)");
    EXPECT_LT(seconds, 10);
    EXPECT_EQ(Decode_failure(Codestream_header(70000, 100)),
              "image.png: the image is 70000 x 100 pixels, and a JPEG can be at most 65500 pixels wide and high");
    // An animation whose first picture is composed of 21 layers of its size.
    EXPECT_EQ(Decode_failure(Read_bytes(Samples_folder() / "jxl-many-layers.refused")),
              "image.png: unsupported JPEG XL image (its first picture is made from layers that cover more than 16 "
              "times its area)");
}

TEST(Limits, JxlSamplesAreBoundedByTheFilesSizeLayersIncluded) {
    // Four flat layers of 64 x 48 RGBA in 430 bytes: 49152 samples to
    // decode, of which the picture's area alone holds 12288, and 24 a byte
    // of the file make 10320.
    const Bytes layers = Sample("jxl-flat-layers");
    Set_most_samples_decoded(20000);
    const std::string refused = Decode_failure(layers);
    Set_most_samples_decoded(0);
    EXPECT_EQ(refused, "image.png: the image is 64 x 48 pixels in a file of " + std::to_string(layers.size()) +
                           " bytes, too many to decode from so small a file in reasonable time (at most 20000 "
                           "samples, or 24 for each byte of the file)");
    EXPECT_EQ(Decode_bytes(layers).width, 64u);
}

TEST(JxlThreads, DecodingTakesNoThreadButTheCallers) {
    const Bytes groups = Sample("jxl-groups-lossy");
    const int before = Thread_count();
    EXPECT_EQ(Most_threads_during([&] {
                  for (int i = 0; i < 100; ++i) Decode_bytes(groups);
              }),
              before + 1);
}
