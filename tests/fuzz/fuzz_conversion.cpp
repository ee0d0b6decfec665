// libFuzzer target: the conversion's decode, composite over white and encode,
// run on arbitrary bytes held in memory. A PNG is decoded both by the
// whole-buffer decoder and by libpng, and any difference between them aborts.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "conversion/flatten.h"
#include "conversion/image_decode.h"
#include "conversion/image_limits.h"
#include "conversion/jpeg_encode.h"
#include "conversion/png/decode.h"
#include "conversion/png/whole_decode.h"
#include "tests/fuzz/deflate_features.h"
#include "tests/support/gif_reference.h"

namespace {

// Half of physical memory, the program's figure, would let a hostile header
// claim gigabytes here, and the sanitizers map and poison every byte of a
// raster, a long pause for each. With 4 MB a refusal is still reached from
// the header as in the program, and run-fuzzer's -malloc_limit_mb=512 reports
// any single allocation that escapes the limit. It is that low because the
// instrumented libjpeg-turbo, without its SIMD code, encodes about a
// megapixel a second: a 33-byte GIF of a 24-megapixel screen took 24 s,
// and with 16 MB the TIFF campaign ran 18 inputs a second.
constexpr std::uint64_t fuzz_raster_memory = std::uint64_t{4} << 20;

std::FILE* null_output = nullptr;

// Nearly every mutation of a PNG breaks a chunk's CRC, and libpng refuses the
// file at that chunk; with the CRCs made right, mutations reach the header
// checks, the transforms and the pixels. Damaged CRCs are tested elsewhere.
void Repair_png_crcs(std::vector<std::uint8_t>& file) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (file.size() < 8 || std::memcmp(file.data(), signature, 8) != 0) return;
    for (size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = std::uint32_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 |
                                     file[at + 3];
        if (length > file.size() - at - 12) return;
        const uLong crc = crc32(0, file.data() + at + 4, length + 4);
        for (int i = 0; i < 4; ++i) file[at + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
        at += 12 + length;
    }
}

std::FILE* Open_after_signature(std::vector<std::uint8_t>& file) {
    std::FILE* input = fmemopen(file.data(), file.size(), "rb");
    if (input != nullptr) std::fseek(input, 8, SEEK_SET);
    return input;
}

[[noreturn]] void Difference(const char* what) {
    std::fprintf(stderr, "the two PNG decoders differ: %s\n", what);
    std::abort();
}

// The image data of a PNG whose chunks are whole, its IDAT chunks joined.
std::vector<std::uint8_t> Joined_image_data(const std::vector<std::uint8_t>& file) {
    std::vector<std::uint8_t> data;
    for (size_t at = 8; at + 12 <= file.size();) {
        const std::uint32_t length = std::uint32_t{file[at]} << 24 | file[at + 1] << 16 | file[at + 2] << 8 |
                                     file[at + 3];
        if (length > file.size() - at - 12) break;
        if (std::memcmp(file.data() + at + 4, "IDAT", 4) == 0)
            data.insert(data.end(), file.begin() + static_cast<long>(at + 8),
                        file.begin() + static_cast<long>(at + 8 + length));
        at += 12 + length;
    }
    return data;
}

// The second known difference between the decoders: deflate streams that no
// encoder writes, which zlib refuses and libdeflate decodes. Allowed only
// where the deflate walker finds one of them in the image data, with zlib's
// words for it, so that any other kind of refusal stops the fuzzer.
bool Zlib_refuses_and_libdeflate_decodes(const std::vector<std::uint8_t>& file, const std::string& refusal) {
    const std::vector<std::uint8_t> data = Joined_image_data(file);
    const Deflate_feature feature = First_deflate_feature(data.data(), data.size());
    return feature != Deflate_feature::none && refusal.find(Zlib_words(feature)) != std::string::npos;
}

// True if the two canvases hold the same pixels, whatever their layouts.
bool Same_canvas(const Canvas& a, const Canvas& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (std::uint32_t y = 0; y < a.height; ++y)
        for (std::uint32_t x = 0; x < a.width; ++x)
            if (std::memcmp(a.Row(y) + std::size_t{x} * static_cast<unsigned>(a.pixel_bytes),
                            b.Row(y) + std::size_t{x} * static_cast<unsigned>(b.pixel_bytes), 3) != 0)
                return false;
    return true;
}

// Decodes a PNG with both decoders, aborting where they disagree: a canvas
// that differs, or a file one accepts and the other refuses. A file the
// whole-buffer decoder leaves to libpng, and one it refuses for its Adler-32
// checksum, may go either way in libpng.
Canvas Decode_png_twice(std::vector<std::uint8_t>& file) {
    std::FILE* input = Open_after_signature(file);
    if (input == nullptr) throw std::bad_alloc();
    Whole_png whole;
    try {
        whole = Decode_whole_png(input, "input");
    } catch (...) {
        std::fclose(input);
        throw;
    }
    std::fclose(input);

    Canvas reference;
    bool refused = false;
    std::string refusal;
    input = Open_after_signature(file);
    if (input == nullptr) throw std::bad_alloc();
    try {
        reference = Decode_png_with_libpng(input, "input");
    } catch (const Conversion_failure& failure) {
        refused = true;
        refusal = failure.what();
    }
    std::fclose(input);

    if (whole.outcome == Whole_png::decoded) {
        if (refused && Zlib_refuses_and_libdeflate_decodes(file, refusal)) return std::move(whole.bg);
        if (refused) Difference("libpng refuses a file the whole-buffer decoder decodes");
        if (!Same_canvas(whole.bg, reference)) Difference("the canvases differ");
        return std::move(whole.bg);
    }
    if (whole.outcome == Whole_png::damaged && !refused)
        Difference("libpng decodes a file the whole-buffer decoder finds damaged");
    if (refused || whole.outcome == Whole_png::checksum_wrong) throw Conversion_failure("input: refused");
    return reference;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Set_raster_memory_limit(fuzz_raster_memory);
    null_output = std::fopen("/dev/null", "wb");
    return null_output == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // fmemopen refuses an empty buffer; an empty file is not an image anyway.
    if (size == 0) return 0;
    std::vector<std::uint8_t> file(data, data + size);
    Repair_png_crcs(file);
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    const bool png = file.size() >= 8 && std::memcmp(file.data(), signature, 8) == 0;
    std::FILE* input = png ? nullptr : fmemopen(file.data(), file.size(), "rb");
    if (!png && input == nullptr) return 0;
    try {
        const Canvas bg = png ? Decode_png_twice(file) : Decode_image_checking_gif(input, file);
        Encode_jpeg(bg, null_output, "output");
    } catch (const Conversion_failure&) {
        // A refusal, as the program would report it.
    } catch (const std::bad_alloc&) {
        // Reported by the program as "not enough memory".
    }
    if (input != nullptr) std::fclose(input);
    return 0;
}
