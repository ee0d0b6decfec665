// How much decoding work a JPEG's scans may take, for JPEG files and for the
// JPEG data inside TIFFs alike.
#pragma once

#include <cstdint>

// A progressive file can hold any number of scans, and libjpeg decodes each
// over all the blocks of its components, so a small file of many scans can
// take minutes. Their work is counted in passes over the image's blocks: a
// block counts 1 in a scan of DC coefficients or a first scan of AC ones,
// and 1 more for each 8 coefficients of the band in a refinement of AC
// coefficients, which visits each of them in every block. libjpeg's
// progressive script comes to 20 passes for a grey image (six scans, two of
// them full refinements), less for colour, with room to spare below this.
inline constexpr std::uint64_t max_scan_passes = 40;

// The passes over each block of its components that a scan of spectral
// band `ss` to `se`, with successive approximation high bit `ah`, costs.
constexpr std::uint64_t Scan_passes(int ss, int se, int ah) {
    return ss > 0 && ah > 0 ? 1 + static_cast<unsigned>(se - ss + 1) / 8 : 1;
}
