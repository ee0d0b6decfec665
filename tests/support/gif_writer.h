// Writing test GIFs byte by byte, with whatever a real encoder would not
// write: indices beyond the colour table, images beyond the screen.
#pragma once

#include <cstdint>
#include <vector>

// How an image's indices are compressed.
enum class Gif_lzw {
    // Codes of code_size + 1 bits and a clear code before the table would
    // widen them, so any index can be written whatever the tables hold.
    plain,
    // As an encoder compresses: each code the longest string in the table,
    // codes widening as the table grows, a clear code once it is full.
    greedy,
    // As greedy, but a full table is kept, with 12-bit codes, and no clear
    // code is written.
    greedy_kept_full,
};

struct Gif_image {
    std::uint16_t left = 0;
    std::uint16_t top = 0;
    std::uint16_t width = 1;
    std::uint16_t height = 1;
    bool interlaced = false;
    std::vector<std::uint8_t> local_table;  // RGB triples: 2, 4, …, 256 of them, or none
    int transparent_index = -1;  // a graphic control extension if 0 or more
    std::vector<std::uint8_t> indices;  // width × height, rows top to bottom
    int code_size = 8;  // LZW minimum code size, 2-11; indices below 2^code_size
    Gif_lzw lzw = Gif_lzw::plain;
    // Every index 0, `indices` left empty, compressed as an encoder would
    // (code size 8): 65535 x 65535 pixels take 1.7 MB.
    bool zeros = false;
};

struct Gif_fixture {
    std::uint16_t screen_width = 1;
    std::uint16_t screen_height = 1;
    std::vector<std::uint8_t> global_table;  // as local_table
    std::vector<Gif_image> images;
    bool trailer = true;
};

// Encodes `fixture` as a GIF89a file's bytes.
std::vector<std::uint8_t> Write_gif(const Gif_fixture& fixture);
