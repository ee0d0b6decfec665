// Undoing the PNG row filters (ISO/IEC 15948, filter method 0) in place.
#pragma once

#include <cstddef>
#include <cstdint>

// Unfilters rows `first` to `end` (not included) of the rows that lie one
// after another from `rows`, each its filter-type byte followed by
// `row_bytes` bytes of filtered samples, into the samples as stored; the row
// before `first`, if any, has been unfiltered already. `pixel_bytes` is the
// bytes of one pixel, or 1 for pixels smaller than a byte. Returns false, at
// the first row whose filter type is not one of the five, with the rows
// before it already unfiltered.
bool Unfilter_rows(std::uint8_t* rows, std::size_t row_bytes, std::uint32_t first, std::uint32_t end,
                   int pixel_bytes);
