/*
 * Puts decoded pixels onto opaque white within the buffer they arrive in. Straight RGBA goes four
 * pixels at a time through SSE2 where the build has it, and a scalar loop with the same rounding
 * finishes the rest. Premultiplied pixels and 16-bit rows have scalar loops of their own.
 */
#include "conversion/composite.h"

#include <utility>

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
    // Colour 100 at alpha 128 sums to 12800 + 32385 + 127 = 45312, and (45312 + 1 + 177) >> 8
    // gives 177.
    return _mm_srli_epi16(
        _mm_add_epi16(sum, _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(1))), 8);
}

// Two RGBA pixels widened to 16 bits, each pixel's alpha in all four lanes.
__m128i Alpha_lanes(__m128i pixels) {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0xff), 0xff);
}

// Four pixels at a time; returns how many pixels it did.
std::size_t Flatten_simd(std::uint8_t* rgba, std::size_t count) {
    const __m128i zero = _mm_setzero_si128();
    std::size_t done = 0;
    for (; done + 4 <= count; done += 4) {
        auto* at = reinterpret_cast<__m128i*>(rgba + 4 * done);
        const __m128i pixels = _mm_loadu_si128(at);
        const __m128i first = _mm_unpacklo_epi8(pixels, zero);
        const __m128i second = _mm_unpackhi_epi8(pixels, zero);
        // The alpha lane is blended with itself too, so alpha 128 is stored back as 191: the
        // fourth byte no longer holds the alpha after this.
        _mm_storeu_si128(at, _mm_packus_epi16(Over_white_lanes(first, Alpha_lanes(first)),
                                              Over_white_lanes(second, Alpha_lanes(second))));
    }
    return done;
}
#else
std::size_t Flatten_simd(std::uint8_t*, std::size_t) { return 0; }
#endif

}  // namespace

void Flatten_rgba_pixels(std::uint8_t* rgba, std::size_t count) {
    // Of 10 pixels the SSE2 part does 8 and this loop the last 2; without SSE2 it starts from 0.
    for (std::size_t i = Flatten_simd(rgba, count); i < count; ++i) {
        std::uint8_t* pixel = rgba + 4 * i;
        const std::uint32_t alpha = pixel[3];
        pixel[0] = Over_white(pixel[0], alpha);
        pixel[1] = Over_white(pixel[1], alpha);
        pixel[2] = Over_white(pixel[2], alpha);
    }
}

void Flatten_premultiplied_rgba_pixels(std::uint8_t* rgba, std::size_t count) {
    for (std::uint8_t* pixel = rgba; pixel < rgba + 4 * count; pixel += 4)
        for (int c = 0; c < 3; ++c) pixel[c] = Premultiplied_over_white(pixel[c], pixel[3]);
}

void Deep_row_onto_white(std::uint8_t* row, std::uint32_t width, int channels, std::uint32_t max, bool premultiplied) {
    const std::uint8_t* from = row;
    for (std::uint32_t x = 0; x < width; ++x, from += 2 * channels, row += 3) {
        // Alpha 255 stands in when there are only three channels, and both formulas then return
        // the colour unchanged. The whole pixel is copied here before its bytes can be
        // overwritten.
        std::uint32_t samples[4] = {0, 0, 0, 255};
        for (int c = 0; c < channels; ++c)
            samples[c] = To_8_bits(from[2 * c] | std::uint32_t{from[2 * c + 1]} << 8, max);
        for (int c = 0; c < 3; ++c)
            row[c] = premultiplied ? Premultiplied_over_white(samples[c], samples[3])
                                   : Over_white(samples[c], samples[3]);
    }
}

Canvas Flatten_rgba(std::uint32_t width, std::uint32_t height, Pixels pixels) {
    Flatten_rgba_pixels(pixels.get(), std::size_t{width} * height);
    return Packed_canvas(width, height, std::move(pixels), 4);
}
