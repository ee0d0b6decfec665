// Reading a PNG's chunks: the fields of IHDR, PLTE and tRNS, checked as
// libpng checks them, for the whole-buffer decoder and libpng's pre-checks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "conversion/bytes.h"

constexpr std::uint32_t Chunk_type(const char (&name)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8 | static_cast<std::uint8_t>(name[3]);
}

inline constexpr std::uint32_t ihdr = Chunk_type("IHDR");
inline constexpr std::uint32_t plte = Chunk_type("PLTE");
inline constexpr std::uint32_t trns = Chunk_type("tRNS");
inline constexpr std::uint32_t idat = Chunk_type("IDAT");
inline constexpr std::uint32_t iend = Chunk_type("IEND");

inline constexpr std::uint32_t max_chunk_length = 0x7fffffff;

// The IHDR chunk that follows the signature: length, type, 13 bytes, CRC.
inline constexpr std::size_t ihdr_chunk_bytes = 4 + 4 + 13 + 4;

enum Colour_type { grey = 0, truecolour = 2, indexed = 3, grey_alpha = 4, truecolour_alpha = 6 };

// What the chunks up to the image data say about the image.
struct Png_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 0;
    int colour_type = 0;
    int channels = 0;
    bool interlaced = false;
    std::size_t row_bytes = 0;  // of a whole row, without its filter byte
    bool has_palette = false;
    unsigned palette_size = 0;
    // RGBA, opaque where tRNS says nothing; an index beyond the palette
    // gives opaque black, as in libpng.
    std::uint8_t palette[256][4];
    Png_image() {
        for (auto& entry : palette) entry[0] = entry[1] = entry[2] = 0, entry[3] = 255;
    }
    bool has_transparency = false;
    bool has_key = false;
    unsigned key[3] = {};  // at the image's own depth
};

// What a chunk makes of the file, for the whole-buffer decoder.
enum class Chunk_verdict {
    read,       // understood and kept
    not_taken,  // a file libpng decides in ways of its own
    damaged,    // a fault libpng refuses too
};

// True if `chunk`, the ihdr_chunk_bytes after the signature, is a whole IHDR
// chunk with its CRC right; its size is then in `width` and `height`.
bool Read_ihdr_size(const std::uint8_t* chunk, std::uint32_t& width, std::uint32_t& height);

// True if `chunk` is a well-formed IHDR chunk that libpng accepts; its fields
// are then in `image`.
bool Read_ihdr(const std::uint8_t* chunk, Png_image& image);

Chunk_verdict Read_palette(const std::uint8_t* data, std::uint32_t length, Png_image& image);
Chunk_verdict Read_transparency(const std::uint8_t* data, std::uint32_t length, Png_image& image);

// Chunk names are four ASCII letters.
bool Valid_chunk_name(const std::uint8_t* name);

// The bytes of one row of `width` pixels of `image`'s format, without its
// filter byte.
std::size_t Row_bytes(const Png_image& image, std::uint32_t width);
