// Compiled with -mssse3 (see CMakeLists.txt).
#include "conversion/png_ssse3.h"

#include <tmmintrin.h>

#include <cstring>

#include "conversion/png_unfilter_simd.h"

namespace {

const auto abs_16 = [](__m128i x) { return _mm_abs_epi16(x); };

}  // namespace

void Paeth_row_ssse3(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int pixel_bytes) {
    With_pixel_bytes(pixel_bytes, [&]<int bytes> { Paeth_row_simd<bytes>(row, prior, row_bytes, abs_16); });
}

void Paeth_two_rows_ssse3(std::uint8_t* first, const std::uint8_t* prior, std::uint8_t* second,
                          std::size_t row_bytes, int pixel_bytes) {
    With_pixel_bytes(pixel_bytes,
                     [&]<int bytes> { Paeth_two_rows_simd<bytes>(first, prior, second, row_bytes, abs_16); });
}

void Expand_rgb_row_ssse3(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
    std::uint32_t x = 0;
    // Four pixels at a time, each load of 16 bytes (12 used) made before
    // the store that may reach its end; the last pixels, whose 16 bytes
    // would pass the row's end, one at a time.
    for (; x + 6 <= width; x += 4) {
        const __m128i rgb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * std::size_t{x}));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}),
                         _mm_or_si128(_mm_shuffle_epi8(rgb, spread), opaque));
    }
    for (; x < width; ++x) {
        const std::uint8_t pixel[4] = {in[3 * std::size_t{x}], in[3 * std::size_t{x} + 1], in[3 * std::size_t{x} + 2], 255};
        std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
    }
}
