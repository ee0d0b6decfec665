// Undoing the PNG row filters (ISO/IEC 15948, filter method 0) in place.
#pragma once

#include <cstddef>
#include <cstdint>

// Unfilters `height` rows that lie one after another in `rows`, each its
// filter-type byte followed by `row_bytes` bytes of filtered samples, into the
// samples as stored. `pixel_bytes` is the bytes of one pixel, or 1 for pixels
// smaller than a byte. Returns false, at the first row whose filter type is
// not one of the five, with the rows before it already unfiltered.
bool Unfilter_rows(std::uint8_t* rows, std::size_t row_bytes, std::uint32_t height, int pixel_bytes);
