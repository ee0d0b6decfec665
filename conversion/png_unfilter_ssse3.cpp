// Compiled with -mssse3 (see CMakeLists.txt); called only where the
// processor has SSSE3.
#include <tmmintrin.h>

#include "conversion/png_unfilter_simd.h"

void Paeth_row_ssse3(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int pixel_bytes) {
    const auto abs = [](__m128i x) { return _mm_abs_epi16(x); };
    if (pixel_bytes == 4)
        Paeth_row_simd<4>(row, prior, row_bytes, abs);
    else
        Paeth_row_simd<3>(row, prior, row_bytes, abs);
}
