// Writing test PNGs with libpng, and raw chunk streams for damaged files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct Png_fixture {
    std::uint32_t width = 1;
    std::uint32_t height = 1;
    int colour_type = 6;  // PNG_COLOR_TYPE_*
    int bit_depth = 8;
    bool interlaced = false;
    // Samples as stored, one entry per sample (channels × width × height),
    // each within the bit depth; for palette images, the indices.
    std::vector<std::uint16_t> samples;
    std::vector<std::uint8_t> palette;  // RGB triples
    std::vector<std::uint8_t> palette_alpha;  // tRNS for palette images
    bool has_key = false;  // tRNS colour key for grey and truecolour
    std::uint16_t key[3] = {0, 0, 0};  // grey in key[0], or R, G, B
    bool add_gamma_and_sbit = false;  // gAMA 1.0, sBIT 3: must have no effect
    std::vector<std::string> text;  // tEXt chunks
};

int Channels(int colour_type);

// Encodes `fixture` as a PNG file's bytes.
std::vector<std::uint8_t> Write_png(const Png_fixture& fixture);

// The bytes of one chunk, with its length and CRC.
std::vector<std::uint8_t> Chunk(const std::string& type, const std::vector<std::uint8_t>& data);

// A PNG assembled from chunks: the signature, then the chunks as given.
std::vector<std::uint8_t> Png_from_chunks(const std::vector<std::vector<std::uint8_t>>& chunks);

// IHDR data for a width × height image.
std::vector<std::uint8_t> Ihdr_data(std::uint32_t width, std::uint32_t height, int bit_depth,
                                    int colour_type, int interlace = 0);

// zlib-compressed bytes.
std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data);

// An 8-bit image of the colour type whose samples are pseudo-random, the same
// for the same seed: a large one compresses badly and takes long to encode.
std::vector<std::uint8_t> Noise_png(std::uint32_t width, std::uint32_t height, unsigned seed,
                                    int colour_type = 6);

// Writes a PNG file with the given IHDR data whose IDAT chunks inflate to
// `inflated_bytes` zero bytes. Neither the inflated nor the compressed data
// is held whole, so it can describe gigabytes.
void Write_zero_bomb(const std::filesystem::path& path, const std::vector<std::uint8_t>& ihdr,
                     std::uint64_t inflated_bytes);
