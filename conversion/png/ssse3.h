// The whole-buffer PNG decoder's SSSE3 code, in ssse3.cpp, which is
// compiled for SSSE3: to be called only where Has_ssse3() is true.
#pragma once

#include <cstddef>
#include <cstdint>

// True if the processor has SSSE3. Defined in unfilter.cpp, which is
// compiled for every processor.
bool Has_ssse3();

// The Paeth filter on one row of 3-, 4-, 6- or 8-byte pixels, and on two
// consecutive rows, `second` just after `first`.
void Paeth_row_ssse3(std::uint8_t* row, const std::uint8_t* prior, std::size_t row_bytes, int pixel_bytes);
void Paeth_two_rows_ssse3(std::uint8_t* first, const std::uint8_t* prior, std::uint8_t* second,
                          std::size_t row_bytes, int pixel_bytes);

