// The references between a HEIF file's images, read before libheif decodes.
#pragma once

#include <cstdint>
#include <cstdio>

// True if the file's images are made from one another in a loop: its iref
// boxes, read as libheif reads them, hold a cycle of derived images (grids,
// overlays, identities: "dimg") and alpha or other auxiliary images ("auxl"). libheif 1.15 as released, which the
// Windows build is made from, follows such a loop without end, starting a
// thread at each step until no memory or thread is left. Reads `file`, of
// `size` bytes, from its start and leaves its position as it found it; false
// if it cannot read.
bool Has_derived_image_cycle(std::FILE* file, std::int64_t size);
