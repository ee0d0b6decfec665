// Decoding an image held in memory, as the program decodes a file.
#pragma once

#include <cstdint>
#include <vector>

#include "conversion/raster.h"

// Decodes `bytes` written to a file named image.png; throws Conversion_failure
// as the program's decoder does. With WHITEMATTE_FUZZ_SEEDS naming a folder,
// the bytes are also written there, as a seed for tests/fuzz/run-fuzzer.
Rgba_raster Decode_bytes(const std::vector<std::uint8_t>& bytes);
