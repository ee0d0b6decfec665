// The whole-buffer PNG decoder's SSSE3 code, in png_ssse3.cpp, which is
// compiled for SSSE3: to be called only where Has_ssse3() is true.
#pragma once

#include <cstddef>
#include <cstdint>

// True if the processor has SSSE3. Defined in png_unfilter.cpp, which is
// compiled for every processor.
bool Has_ssse3();

// The Paeth filter on one row of 3-, 4-, 6- or 8-byte pixels, and on two
// consecutive rows, `second` just after `first`.
void Paeth_row_ssse3(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int pixel_bytes);
void Paeth_two_rows_ssse3(std::uint8_t* first, const std::uint8_t* prior, std::uint8_t* second,
                          std::size_t row_bytes, int pixel_bytes);

// Expands a row of `width` 8-bit RGB pixels at `in` to opaque RGBA at `out`,
// front to back, where `out` may lie before `in` in the same buffer as long
// as it stays at least 4 bytes behind.
void Expand_rgb_row_ssse3(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width);
