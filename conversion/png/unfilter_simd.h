// The Paeth filter for 3-, 4-, 6- and 8-byte pixels with SSE2, one pixel at
// a time across its channels. Included by unfilter.cpp and, compiled for
// SSSE3, by ssse3.cpp; the anonymous namespace gives each file its own
// copy, so that the SSSE3 one never stands in for the other.
#pragma once

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// A pixel's bytes in 16-bit lanes. A 3- or 6-byte pixel is loaded with the
// bytes after it, whose lanes are never stored, unless the row ends there:
// building it from its bytes on the stack would stall each load on the stores.
inline __m128i Load_pixel(const std::uint8_t* at, int pixel_bytes, std::size_t bytes_left) {
    const __m128i zero = _mm_setzero_si128();
    if (pixel_bytes > 4) {
        if (pixel_bytes == 8 || bytes_left >= 8)
            return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)), zero);
        std::uint8_t bytes[8] = {};
        std::memcpy(bytes, at, 6);
        return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes)), zero);
    }
    std::uint32_t value = 0;
    if (pixel_bytes == 4 || bytes_left >= 4)
        std::memcpy(&value, at, 4);
    else
        value = std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16;
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(value)), zero);
}

inline void Store_pixel(std::uint8_t* at, __m128i pixel, int pixel_bytes) {
    const __m128i packed = _mm_packus_epi16(pixel, pixel);
    if (pixel_bytes == 8) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(at), packed);
    } else if (pixel_bytes == 6) {
        // Eight bytes stored here would reach the next pixel, not yet loaded.
        std::uint8_t bytes[8];
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes), packed);
        std::memcpy(at, bytes, 6);
    } else {
        const auto value = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
        if (pixel_bytes == 4) {
            std::memcpy(at, &value, 4);
        } else {
            at[0] = static_cast<std::uint8_t>(value);
            at[1] = static_cast<std::uint8_t>(value >> 8);
            at[2] = static_cast<std::uint8_t>(value >> 16);
        }
    }
}

// Calls `run` with the pixel size as a template argument.
template <typename Run>
inline void With_pixel_bytes(int pixel_bytes, Run run) {
    switch (pixel_bytes) {
        case 3: return run.template operator()<3>();
        case 4: return run.template operator()<4>();
        case 6: return run.template operator()<6>();
        default: return run.template operator()<8>();
    }
}

// One pixel of the Paeth filter from its raw value and its left (a), upper
// (b) and upper-left (c) neighbours; `Abs` gives the absolute values of
// eight 16-bit lanes.
template <typename Abs>
inline __m128i Paeth_pixel(__m128i raw, __m128i a, __m128i b, __m128i c, Abs abs) {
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
    return _mm_and_si128(_mm_add_epi16(raw, predictor), _mm_set1_epi16(0xff));
}

template <int pixel_bytes, typename Abs>
inline void Paeth_row_simd(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, Abs abs) {
    __m128i a = _mm_setzero_si128();  // left, already unfiltered
    __m128i c = _mm_setzero_si128();  // above left
    for (std::size_t x = 0; x + pixel_bytes <= row_bytes; x += pixel_bytes) {
        const __m128i b = Load_pixel(prior + x, pixel_bytes, row_bytes - x);
        a = Paeth_pixel(Load_pixel(row + x, pixel_bytes, row_bytes - x), a, b, c, abs);
        c = b;
        Store_pixel(row + x, a, pixel_bytes);
    }
}

// Two consecutive Paeth rows, `second` just after `first`, side by side: the
// second row's pixel takes the first's from its register, and the two
// dependency chains run in parallel. Photographs are mostly Paeth rows.
template <int pixel_bytes, typename Abs>
inline void Paeth_two_rows_simd(std::uint8_t* first, const std::uint8_t* prior, std::uint8_t* second,
                                std::size_t row_bytes, Abs abs) {
    __m128i a0 = _mm_setzero_si128(), c0 = _mm_setzero_si128();
    __m128i a1 = _mm_setzero_si128(), c1 = _mm_setzero_si128();
    for (std::size_t x = 0; x + pixel_bytes <= row_bytes; x += pixel_bytes) {
        const __m128i b0 = Load_pixel(prior + x, pixel_bytes, row_bytes - x);
        a0 = Paeth_pixel(Load_pixel(first + x, pixel_bytes, row_bytes - x), a0, b0, c0, abs);
        c0 = b0;
        Store_pixel(first + x, a0, pixel_bytes);
        a1 = Paeth_pixel(Load_pixel(second + x, pixel_bytes, row_bytes - x), a1, a0, c1, abs);
        c1 = a0;
        Store_pixel(second + x, a1, pixel_bytes);
    }
}

}  // namespace
