// libFuzzer target: the conversion's decode, composite over white and encode,
// run on arbitrary bytes held in memory.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/image_decode.h"
#include "conversion/image_limits.h"
#include "conversion/jpeg_encode.h"

namespace {

// Half of physical memory, the program's figure, would let a hostile header
// claim gigabytes here, and the sanitizers map and poison every byte of a
// raster, a long pause for each. With 256 MB a refusal is still reached from
// the header as in the program, and run-fuzzer's -malloc_limit_mb=512 reports
// any single allocation that escapes the limit.
constexpr std::uint64_t fuzz_raster_memory = std::uint64_t{256} << 20;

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
    std::FILE* input = fmemopen(file.data(), file.size(), "rb");
    if (input == nullptr) return 0;
    try {
        const Rgb_raster bg = Composite_onto_white(Decode_image(input, "input"));
        Encode_jpeg(bg, null_output, "output");
    } catch (const Conversion_failure&) {
        // A refusal, as the program would report it.
    } catch (const std::bad_alloc&) {
        // Reported by the program as "not enough memory".
    }
    std::fclose(input);
    return 0;
}
