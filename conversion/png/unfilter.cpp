/*
 * PNG row filters are undone in place, top row first, because a row's prediction can need the
 * finished row above it. Unfilter_rows checks each filter byte, treats the image's first row
 * apart, and takes Paeth rows in pairs where it can. Other rows go through Unfilter_row, which
 * uses SSE2 code for the pixel sizes that have it and byte loops for the rest. Paeth work moves on
 * to the SSSE3 code when the processor has it.
 */
#include "conversion/png/unfilter.h"

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include "conversion/png/ssse3.h"
#include "conversion/png/unfilter_simd.h"
#endif

namespace {

// The values are those of the filter byte itself. `paeth` must stay the largest, as Unfilter_rows
// rejects anything above it.
enum Filter : std::uint8_t { none = 0, sub = 1, up = 2, average = 3, paeth = 4 };

// Picks the neighbour nearest to a + b - c, with ties going to a, then b. For a = 100, b = 50, c =
// 60 the estimate is 90 and the distances are 10, 40 and 30, so a is taken.
inline std::uint8_t Paeth_predictor(int a, int b, int c) {
    const int pa = std::abs(b - c);
    const int pb = std::abs(a - c);
    const int pc = std::abs(a + b - 2 * c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    return static_cast<std::uint8_t>(pb <= pc ? b : c);
}

// The first pixel has no left neighbour, which counts as zero, so its bytes stay as they are. The
// rest must go left to right, each adding a byte already restored.
void Sub_row(std::uint8_t* row, std::size_t row_bytes, int pixel_bytes) {
    for (std::size_t i = static_cast<std::size_t>(pixel_bytes); i < row_bytes; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + row[i - pixel_bytes]);
}

void Up_row(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes) {
    for (std::size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
}

void Average_row(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int pixel_bytes) {
    const std::size_t bpp = static_cast<std::size_t>(pixel_bytes);
    for (std::size_t i = 0; i < bpp && i < row_bytes; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + (prior[i] >> 1));
    // The sum is an int and keeps its ninth bit: 200 and 100 average to 150, where an 8-bit sum
    // would wrap to 44 and give 22.
    for (std::size_t i = bpp; i < row_bytes; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
}

// The first row's average and Paeth filters, whose prior row is all zeros.
void Average_first_row(std::uint8_t* row, std::size_t row_bytes, int pixel_bytes) {
    for (std::size_t i = static_cast<std::size_t>(pixel_bytes); i < row_bytes; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + (row[i - pixel_bytes] >> 1));
}

void Paeth_row(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int pixel_bytes) {
    const std::size_t bpp = static_cast<std::size_t>(pixel_bytes);
    // With a and c zero, the predictor comes out as b, so the first pixel just adds the byte
    // above.
    for (std::size_t i = 0; i < bpp && i < row_bytes; ++i) row[i] = static_cast<std::uint8_t>(row[i] + prior[i]);
    for (std::size_t i = bpp; i < row_bytes; ++i)
        row[i] = static_cast<std::uint8_t>(row[i] + Paeth_predictor(row[i - bpp], prior[i], prior[i - bpp]));
}

#if defined(__SSE2__)

// Sub and average for 3-, 4-, 6- and 8-byte pixels, a pixel at a time.
template <int pixel_bytes>
void Sub_row_sse2(std::uint8_t* row, std::size_t row_bytes) {
    __m128i a = _mm_setzero_si128();
    const __m128i mask = _mm_set1_epi16(0xff);
    for (std::size_t x = 0; x + pixel_bytes <= row_bytes; x += pixel_bytes) {
        // The mask makes the addition wrap at 256, as the filter requires: 200 + 100 leaves 44.
        // Without it Store_pixel's saturating pack would write 255, and the carry would spoil the
        // next pixel.
        a = _mm_and_si128(_mm_add_epi16(Load_pixel(row + x, pixel_bytes, row_bytes - x), a), mask);
        Store_pixel(row + x, a, pixel_bytes);
    }
}

template <int pixel_bytes>
void Average_row_sse2(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes) {
    __m128i a = _mm_setzero_si128();
    const __m128i mask = _mm_set1_epi16(0xff);
    for (std::size_t x = 0; x + pixel_bytes <= row_bytes; x += pixel_bytes) {
        const __m128i b = Load_pixel(prior + x, pixel_bytes, row_bytes - x);
        // 16-bit lanes hold the full sum, and the shift rounds down as the filter needs; SSE2's
        // byte average instruction rounds up.
        const __m128i average = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
        a = _mm_and_si128(_mm_add_epi16(Load_pixel(row + x, pixel_bytes, row_bytes - x), average), mask);
        Store_pixel(row + x, a, pixel_bytes);
    }
}

// SSE2 has no absolute value instruction. The differences lie between -510 and 510, so negating
// them can't overflow.
const auto abs_16 = [](__m128i x) { return _mm_max_epi16(x, _mm_sub_epi16(_mm_setzero_si128(), x)); };

void Paeth_row_sse2(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int pixel_bytes) {
    if (Has_ssse3()) return Paeth_row_ssse3(row, prior, row_bytes, pixel_bytes);
    With_pixel_bytes(pixel_bytes, [&]<int bytes> { Paeth_row_simd<bytes>(row, prior, row_bytes, abs_16); });
}

void Paeth_two_rows_sse2(std::uint8_t* first, const std::uint8_t* prior, std::uint8_t* second,
                         std::size_t row_bytes, int pixel_bytes) {
    if (Has_ssse3()) return Paeth_two_rows_ssse3(first, prior, second, row_bytes, pixel_bytes);
    With_pixel_bytes(pixel_bytes,
                     [&]<int bytes> { Paeth_two_rows_simd<bytes>(first, prior, second, row_bytes, abs_16); });
}

// To be checked before With_pixel_bytes, which would run a 1- or 2-byte pixel as an 8-byte one.
bool Has_simd_filters(int pixel_bytes) {
    return pixel_bytes == 3 || pixel_bytes == 4 || pixel_bytes == 6 || pixel_bytes == 8;
}

#endif

void Unfilter_row(std::uint8_t filter, std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes,
                  int pixel_bytes) {
#if defined(__SSE2__)
    if (Has_simd_filters(pixel_bytes)) {
        switch (filter) {
            case sub:
                return With_pixel_bytes(pixel_bytes, [&]<int bytes> { Sub_row_sse2<bytes>(row, row_bytes); });
            case average:
                return With_pixel_bytes(pixel_bytes,
                                        [&]<int bytes> { Average_row_sse2<bytes>(row, prior, row_bytes); });
            case paeth:
                return Paeth_row_sse2(row, prior, row_bytes, pixel_bytes);
            // `up` and `none` go on to the switch below.
            default:
                break;
        }
    }
#endif
    switch (filter) {
        case sub:
            return Sub_row(row, row_bytes, pixel_bytes);
        case up:
            return Up_row(row, prior, row_bytes);
        case average:
            return Average_row(row, prior, row_bytes, pixel_bytes);
        case paeth:
            return Paeth_row(row, prior, row_bytes, pixel_bytes);
        default:
            return;
    }
}

}  // namespace

#if defined(__SSE2__)
bool Has_ssse3() {
    // The processor is asked once, on the first call, and later calls reuse the answer.
    static const bool has = __builtin_cpu_supports("ssse3");
    return has;
}
#endif

bool Unfilter_rows(std::uint8_t* rows, std::size_t row_bytes, std::uint32_t first, std::uint32_t end,
                   int pixel_bytes) {
    const std::size_t stride = row_bytes + 1;
    for (std::uint32_t y = first; y < end; ++y) {
        std::uint8_t* row = rows + y * stride + 1;
        const std::uint8_t filter = row[-1];
        if (filter > paeth) return false;
        // `y` counts from the start of `rows`, not from `first`, so a later strip's first row
        // still uses the row above it. In row 0, `up` needs no branch below, as it would add
        // zeros.
        if (y > 0) {
#if defined(__SSE2__)
            // `row[stride - 1]` is the next row's filter byte. That row must lie before `end`,
            // since rows from there on belong to a later call.
            if (filter == paeth && Has_simd_filters(pixel_bytes) && y + 1 < end &&
                row[stride - 1] == paeth) {
                Paeth_two_rows_sse2(row, row - stride, row + stride, row_bytes, pixel_bytes);
                // Skips the second row of the pair, already done; the loop's own step then passes
                // the first.
                ++y;
                continue;
            }
#endif
            Unfilter_row(filter, row, row - stride, row_bytes, pixel_bytes);
        } else if (filter == sub || filter == paeth) {
            // With a prior row of zeros, Paeth always predicts from the left.
            Sub_row(row, row_bytes, pixel_bytes);
        } else if (filter == average) {
            Average_first_row(row, row_bytes, pixel_bytes);
        }
    }
    return true;
}
