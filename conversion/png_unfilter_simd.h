// The Paeth filter for 3- and 4-byte pixels with SSE2, one pixel at a time
// across its channels. Included by png_unfilter.cpp and, compiled for SSSE3,
// by png_unfilter_ssse3.cpp; the anonymous namespace gives each file its own
// copy, so that the SSSE3 one never stands in for the other.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// The Paeth filter on one row of 3- or 4-byte pixels with SSSE3's absolute
// values; only for processors that have SSSE3.
void Paeth_row_ssse3(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int pixel_bytes);

namespace {

// A pixel's bytes in 16-bit lanes. A 3-byte pixel is loaded with the byte
// after it, whose lane is never stored, unless the row ends there: building
// it from three bytes on the stack would stall each load on the stores.
inline __m128i Load_pixel(const std::uint8_t* at, int pixel_bytes, std::size_t bytes_left) {
    std::uint32_t value = 0;
    if (pixel_bytes == 4 || bytes_left >= 4)
        std::memcpy(&value, at, 4);
    else
        value = std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16;
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(value)), _mm_setzero_si128());
}

inline void Store_pixel(std::uint8_t* at, __m128i pixel, int pixel_bytes) {
    const auto value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(pixel, pixel)));
    if (pixel_bytes == 4) {
        std::memcpy(at, &value, 4);
    } else {
        at[0] = static_cast<std::uint8_t>(value);
        at[1] = static_cast<std::uint8_t>(value >> 8);
        at[2] = static_cast<std::uint8_t>(value >> 16);
    }
}

// `Abs` gives the absolute values of eight 16-bit lanes.
template <int pixel_bytes, typename Abs>
inline void Paeth_row_simd(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, Abs abs) {
    __m128i a = _mm_setzero_si128();  // left, already unfiltered
    __m128i c = _mm_setzero_si128();  // above left
    const __m128i mask = _mm_set1_epi16(0xff);
    for (std::size_t x = 0; x + pixel_bytes <= row_bytes; x += pixel_bytes) {
        const __m128i b = Load_pixel(prior + x, pixel_bytes, row_bytes - x);
        const __m128i raw = Load_pixel(row + x, pixel_bytes, row_bytes - x);
        // With p = a + b - c: |p - a| = |b - c|, |p - b| = |a - c|,
        // |p - c| = |(b - c) + (a - c)|.
        const __m128i b_c = _mm_sub_epi16(b, c);
        const __m128i a_c = _mm_sub_epi16(a, c);
        const __m128i pa = abs(b_c);
        const __m128i pb = abs(a_c);
        const __m128i pc = abs(_mm_add_epi16(b_c, a_c));
        const __m128i smallest = _mm_min_epi16(_mm_min_epi16(pa, pb), pc);
        // a where pa is smallest, else b where pb is, else c: the standard's
        // order of preference on ties.
        const __m128i use_a = _mm_cmpeq_epi16(pa, smallest);
        const __m128i use_b = _mm_andnot_si128(use_a, _mm_cmpeq_epi16(pb, smallest));
        const __m128i use_c = _mm_andnot_si128(_mm_or_si128(use_a, use_b), _mm_set1_epi16(-1));
        const __m128i predictor = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(use_a, a), _mm_and_si128(use_b, b)), _mm_and_si128(use_c, c));
        a = _mm_and_si128(_mm_add_epi16(raw, predictor), mask);
        c = b;
        Store_pixel(row + x, a, pixel_bytes);
    }
}

}  // namespace
