// libFuzzer target: the conversion's decode, composite over white and encode,
// run on arbitrary bytes held in memory.
#include <cstdint>
#include <cstdio>
#include <new>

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

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Set_raster_memory_limit(fuzz_raster_memory);
    null_output = std::fopen("/dev/null", "wb");
    return null_output == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // fmemopen refuses an empty buffer; an empty file is not an image anyway.
    if (size == 0) return 0;
    std::FILE* input = fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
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
