// Reading back the JPEG files the program writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct Jpeg_segment {
    std::uint8_t marker = 0;  // the byte after 0xFF
    std::vector<std::uint8_t> data;  // without the length field
};

// The marker segments up to and including SOS, then EOI if the file ends
// with it (entropy-coded data is skipped).
std::vector<Jpeg_segment> Jpeg_segments(const std::vector<std::uint8_t>& file);

struct Decoded_jpeg {
    int width = 0;
    int height = 0;
    int components = 0;  // in the file
    std::vector<std::uint8_t> rgb;
};

// Decodes with libjpeg; throws std::runtime_error if the file is not a
// complete, valid JPEG.
Decoded_jpeg Decode_jpeg_file(const std::vector<std::uint8_t>& file);

// True if `path` is a regular file, not a link, holding a complete colour
// JPEG of this size: an output of the program.
bool Is_jpeg_of_size(const std::filesystem::path& path, int width, int height);

// Encodes 8-bit samples (1, 3 or 4 components: grey, RGB or CMYK) as a JPEG
// file's bytes, to make JPEG sources for the decoder. CMYK is stored as it
// is given, with Adobe's marker, and as YCCK if `ycck`.
std::vector<std::uint8_t> Encode_test_jpeg(int width, int height, int components,
                                           const std::vector<std::uint8_t>& samples, bool ycck = false);

// Encodes a progressive JPEG with chroma at full resolution (4:4:4), whose
// rows of RGB samples `row` writes one at a time, so that a large one is
// never held whole.
std::vector<std::uint8_t> Encode_progressive_jpeg(
    int width, int height, const std::function<void(int y, std::uint8_t* rgb)>& row);
