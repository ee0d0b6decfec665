/*
 * Unfiltered PNG rows become 8-bit canvas rows with transparency worked out against white.
 * Plan_row_conversion runs once per image, after the palette and key are known, and its result
 * goes with each Convert_row call, which picks the code by colour type and depth. Samples of up to
 * 8 bits in grey and indexed images are looked up in the plan's table, while other pixels are
 * computed as they come. Input and output may share memory, so the loops run front to back and
 * read a pixel before anything is written over it.
 */
#include "conversion/png/rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cstring>

#include "conversion/composite.h"

namespace {

std::uint8_t Scale_16(unsigned sample) { return To_8_bits(sample, 65535u); }

#if defined(__SSE2__)
// Scale_16 on four big-endian samples in 32-bit lanes, widened from `raw`'s
// low or high half. With x = v × 255 + 32767, below 2^24, x / 65535 equals
// (x + (x >> 16) + 1) >> 16.
template <bool high>
__m128i Scale_16_lanes(__m128i raw) {
    // Swaps the bytes of each sample, since the lanes are little-endian: bytes 12 34 load as
    // 0x3412 and become 0x1234.
    const __m128i swapped = _mm_or_si128(_mm_slli_epi16(raw, 8), _mm_srli_epi16(raw, 8));
    const __m128i v = high ? _mm_unpackhi_epi16(swapped, _mm_setzero_si128())
                           : _mm_unpacklo_epi16(swapped, _mm_setzero_si128());
    // SSE2 has no 32-bit low multiply, so v × 255 is made as (v << 8) - v. Adding 32767, half the
    // divisor, rounds to nearest: v = 129 gives x = 65662 and a result of 1, while v = 128 gives
    // 65407 and 0.
    const __m128i x = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(v, 8), v), _mm_set1_epi32(32767));
    return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(x, _mm_srli_epi32(x, 16)), _mm_set1_epi32(1)), 16);
}

// 16-bit samples to 8-bit, sixteen at a time, each 32 bytes loaded before
// the 16 that may reach into them are stored; returns the samples done.
std::size_t Scale_16_samples_sse2(const std::uint8_t* in, std::uint8_t* out, std::size_t samples) {
    std::size_t i = 0;
    for (; i + 16 <= samples; i += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i + 16));
        // The lanes hold at most 255, so neither this signed pack nor the unsigned one below
        // saturates, and low before high keeps the samples in order.
        const __m128i low = _mm_packs_epi32(Scale_16_lanes<false>(first), Scale_16_lanes<true>(first));
        const __m128i high = _mm_packs_epi32(Scale_16_lanes<false>(second), Scale_16_lanes<true>(second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(low, high));
    }
    return i;
}
#endif

// 16-bit samples to 8-bit, front to back, so that `out` may be `in`.
void Scale_16_samples(const std::uint8_t* in, std::uint8_t* out, std::size_t samples) {
    std::size_t i = 0;
#if defined(__SSE2__)
    i = Scale_16_samples_sse2(in, out, samples);
#endif
    // Takes the samples left over from the blocks of sixteen, or all of them without SSE2. In
    // place, the write at i never passes the read at 2 × i.
    for (; i < samples; ++i) out[i] = Scale_16(Big_endian_16(in + 2 * i));
}

// Widening `x` before the multiplication keeps the offset from wrapping at 32 bits in very wide
// rows.
void Put_grey(std::uint8_t* out, std::uint32_t x, std::uint8_t value) {
    std::memset(out + 3 * std::size_t{x}, value, 3);
}

// Samples of 1, 2, 4 or 8 bits, through a table of their values over white.
void Convert_small_samples(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width, int depth,
                           const std::uint8_t (&rgb)[256][3]) {
    if (depth == 8) {
        for (std::uint32_t x = 0; x < width; ++x) std::memcpy(out + 3 * std::size_t{x}, rgb[in[x]], 3);
        return;
    }
    const unsigned mask = (1u << depth) - 1;
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::size_t bit = std::size_t{x} * static_cast<unsigned>(depth);
        // The leftmost pixel sits in the highest bits. At depth 2, x = 5 starts at bit 10, so it
        // is byte 1 shifted right by 8 - 2 - 2 = 4. These depths divide 8, so a sample never
        // straddles two bytes.
        const unsigned sample = (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
        std::memcpy(out + 3 * std::size_t{x}, rgb[sample], 3);
    }
}

void Convert_rgb_16(const Png_image& image, const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
    // Without a key the channels are independent, and the row is simply three samples a pixel.
    if (!image.has_key) return Scale_16_samples(in, out, 3 * std::size_t{width});
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint8_t* rgb = in + 6 * std::size_t{x};
        const unsigned r = Big_endian_16(rgb), g = Big_endian_16(rgb + 2), b = Big_endian_16(rgb + 4);
        // The key is compared at 16 bits, before scaling: samples 0 to 128 all scale to 0, so
        // comparing bytes would also whiten colours merely close to the key.
        const bool is_key = image.has_key && r == image.key[0] && g == image.key[1] && b == image.key[2];
        const std::uint8_t pixel[3] = {is_key ? std::uint8_t{255} : Scale_16(r), is_key ? std::uint8_t{255} : Scale_16(g),
                                       is_key ? std::uint8_t{255} : Scale_16(b)};
        std::memcpy(out + 3 * std::size_t{x}, pixel, 3);
    }
}

void Convert_rgba_16(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
    // Scaling comes first because the flattening takes four bytes a pixel. The row's second half
    // then holds leftovers that the canvas doesn't use.
    Scale_16_samples(in, out, 4 * std::size_t{width});
    Flatten_rgba_pixels(out, width);
}

}  // namespace

Row_conversion Plan_row_conversion(const Png_image& image) {
    Row_conversion conversion;
    const bool sixteen = image.depth == 16;
    switch (image.colour_type) {
        case truecolour:
            conversion.in_place = true;
            conversion.changes_nothing = !sixteen && !image.has_key;
            break;
        case truecolour_alpha:
            conversion.in_place = true;
            // The canvas keeps the four-byte spacing, so its readers must step by `pixel_bytes`,
            // not by 3.
            conversion.pixel_bytes = 4;
            break;
        case grey_alpha:
            // At 16 bits a pixel has 4 bytes, enough for the 3 of the canvas; at 8 bits it has
            // only 2, and the row must grow.
            conversion.in_place = sixteen;
            break;
        case indexed:
            // All 256 entries are filled, so every index a byte can hold finds a colour.
            for (int i = 0; i < 256; ++i)
                for (int c = 0; c < 3; ++c) conversion.palette[i][c] = Over_white(image.palette[i][c], image.palette[i][3]);
            break;
        default:  // grey
            if (!sixteen) {
                // The division is exact at each depth: 255, 85, 17 and 1 for 1, 2, 4 and 8 bits.
                // At depth 2, sample 2 becomes 170.
                const unsigned scale = 255 / ((1u << image.depth) - 1);
                // The key is matched against the raw sample value, not the scaled grey.
                for (unsigned v = 0; v < 1u << image.depth; ++v)
                    std::memset(conversion.palette[v], image.has_key && v == image.key[0] ? 255 : v * scale, 3);
            }
            break;
    }
    return conversion;
}

void Convert_row(const Png_image& image, const Row_conversion& conversion, const std::uint8_t* in,
                 std::uint8_t* out, std::uint32_t width) {
    const bool sixteen = image.depth == 16;
    switch (image.colour_type) {
        case truecolour:
            if (sixteen) return Convert_rgb_16(image, in, out, width);
            if (!image.has_key) return;
            // In place: only the pixels that equal the key change, to white.
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint8_t* rgb = out + 3 * std::size_t{x};
                if (rgb[0] == image.key[0] && rgb[1] == image.key[1] && rgb[2] == image.key[2]) std::memset(rgb, 255, 3);
            }
            return;
        case truecolour_alpha:
            if (sixteen) return Convert_rgba_16(in, out, width);
            // `in` isn't needed here, as this colour type is planned in place and `out` is the
            // same row.
            return Flatten_rgba_pixels(out, width);
        case grey_alpha:
            for (std::uint32_t x = 0; x < width; ++x) {
                // Grey and alpha are both read before the three output bytes are stored, which in
                // place overlap this pixel or earlier ones.
                const std::uint8_t* pixel = in + (sixteen ? 4 : 2) * std::size_t{x};
                const std::uint8_t value = sixteen ? Scale_16(Big_endian_16(pixel)) : pixel[0];
                const std::uint8_t alpha = sixteen ? Scale_16(Big_endian_16(pixel + 2)) : pixel[1];
                Put_grey(out, x, Over_white(value, alpha));
            }
            return;
        case indexed:
            return Convert_small_samples(in, out, width, image.depth, conversion.palette);
        default:  // grey
            if (!sixteen) return Convert_small_samples(in, out, width, image.depth, conversion.palette);
            for (std::uint32_t x = 0; x < width; ++x) {
                const unsigned sample = Big_endian_16(in + 2 * std::size_t{x});
                Put_grey(out, x, image.has_key && sample == image.key[0] ? 255 : Scale_16(sample));
            }
            return;
    }
}
