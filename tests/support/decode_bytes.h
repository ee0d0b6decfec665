// Decoding an image held in memory, as the program decodes a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conversion/raster.h"

// Decodes `bytes` written to a file named image.png; throws Conversion_failure
// as the program's decoder does. With WHITEMATTE_FUZZ_SEEDS naming a folder,
// the bytes are also written there, as a seed for tests/fuzz/run-fuzzer.
Canvas Decode_bytes(const std::vector<std::uint8_t>& bytes);

// The message of the Conversion_failure that decoding `bytes` throws, or
// "(decoded without error)".
std::string Decode_failure(const std::vector<std::uint8_t>& bytes);

// The canvas's pixels as packed RGB, whatever its layout.
std::vector<std::uint8_t> Canvas_rgb(const Canvas& bg);
