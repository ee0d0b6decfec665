// Compiled with -mssse3 (see CMakeLists.txt).
#include "conversion/png/ssse3.h"

#include <tmmintrin.h>

#include "conversion/png/unfilter_simd.h"

namespace {

// SSSE3 does this in one instruction, where SSE2 needs a subtraction and a maximum.
const auto abs_16 = [](__m128i x) { return _mm_abs_epi16(x); };

}  // namespace

void Paeth_row_ssse3(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int pixel_bytes) {
    // The run-time size becomes a template argument, fixing the width of each load and store.
    // Sizes other than 3, 4 and 6 run as 8.
    With_pixel_bytes(pixel_bytes, [&]<int bytes> { Paeth_row_simd<bytes>(row, prior, row_bytes, abs_16); });
}

void Paeth_two_rows_ssse3(std::uint8_t* first, const std::uint8_t* prior, std::uint8_t* second,
                          std::size_t row_bytes, int pixel_bytes) {
    With_pixel_bytes(pixel_bytes,
                     [&]<int bytes> { Paeth_two_rows_simd<bytes>(first, prior, second, row_bytes, abs_16); });
}
