#include "conversion/composite.h"

#include <cstddef>
#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

#ifdef __SSE2__
// Over_white on eight 16-bit lanes. The sum is at most 255 × 255 + 127 =
// 65152, so it fits, and for every x up to that, x / 255 equals
// (x + 1 + (x >> 8)) >> 8.
__m128i Over_white_lanes(__m128i colour, __m128i alpha) {
    const __m128i full = _mm_set1_epi16(255);
    const __m128i sum = _mm_add_epi16(
        _mm_mullo_epi16(colour, alpha),
        _mm_add_epi16(_mm_mullo_epi16(_mm_sub_epi16(full, alpha), full), _mm_set1_epi16(127)));
    return _mm_srli_epi16(
        _mm_add_epi16(sum, _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(1))), 8);
}

// Two RGBA pixels widened to 16 bits, each pixel's alpha in all four lanes.
__m128i Alpha_lanes(__m128i pixels) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0xff), 0xff);
}

// Four pixels at a time; returns how many pixels it did. Each step stores 14
// bytes for 12, so it stops while at least one pixel is left for the scalar
// loop to overwrite the two extra bytes.
size_t Composite_simd(const std::uint8_t* source, std::uint8_t* canvas, size_t pixels) {
    const __m128i zero = _mm_setzero_si128();
    // Per 64-bit half: the low pixel's three bytes, then the high pixel's.
    const __m128i low_pixel = _mm_set_epi32(0, 0x00ffffff, 0, 0x00ffffff);
    const __m128i high_pixel = _mm_set_epi32(0x0000ffff, static_cast<int>(0xff000000), 0x0000ffff,
                                             static_cast<int>(0xff000000));
    size_t done = 0;
    for (; done + 5 <= pixels; done += 4) {
        const __m128i rgba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 4 * done));
        const __m128i first = _mm_unpacklo_epi8(rgba, zero);
        const __m128i second = _mm_unpackhi_epi8(rgba, zero);
        const __m128i rgbx = _mm_packus_epi16(Over_white_lanes(first, Alpha_lanes(first)),
                                              Over_white_lanes(second, Alpha_lanes(second)));
        const __m128i packed = _mm_or_si128(_mm_and_si128(rgbx, low_pixel),
                                            _mm_and_si128(_mm_srli_epi64(rgbx, 8), high_pixel));
        std::uint8_t* out = canvas + 3 * done;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 6), _mm_srli_si128(packed, 8));
    }
    return done;
}
#else
size_t Composite_simd(const std::uint8_t*, std::uint8_t*, size_t) { return 0; }
#endif

}  // namespace

Rgb_raster Composite_onto_white(const Rgba_raster& image) {
    Rgb_raster bg;
    bg.width = image.width;
    bg.height = image.height;
    const size_t pixels = size_t{image.width} * image.height;
    // Every canvas pixel is written below, and a pixel of alpha 0 comes out
    // white, so filling the canvas with white first would only cost time.
    bg.pixels = Allocate_pixels(pixels * 3);
    const std::uint8_t* source = image.pixels.get();
    std::uint8_t* canvas = bg.pixels.get();
    for (size_t i = Composite_simd(source, canvas, pixels); i < pixels; ++i) {
        const std::uint32_t alpha = source[4 * i + 3];
        canvas[3 * i + 0] = Over_white(source[4 * i + 0], alpha);
        canvas[3 * i + 1] = Over_white(source[4 * i + 1], alpha);
        canvas[3 * i + 2] = Over_white(source[4 * i + 2], alpha);
    }
    return bg;
}
