/*
 * Checks raw chunk bytes and copies their fields into a Png_image, which carries state from one
 * call to the next. Read_ihdr must come first, since the palette and transparency readers go by
 * the colour type and depth it stores; has_palette and has_transparency let them refuse repeated
 * or misordered chunks. Their verdict tells a damaged file from one left to libpng.
 */
#include "conversion/png/chunks.h"

#include <libdeflate.h>

#include <cstring>

namespace {

int Channels(int colour_type) {
    switch (colour_type) {
        case truecolour: return 3;
        case grey_alpha: return 2;
        case truecolour_alpha: return 4;
        default: return 1;
    }
}

bool Depth_fits(int colour_type, int depth) {
    switch (colour_type) {
        case grey: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case indexed: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case truecolour:
        case grey_alpha:
        case truecolour_alpha: return depth == 8 || depth == 16;
        default: return false;
    }
}

}  // namespace

bool Read_ihdr_size(const std::uint8_t* chunk, std::uint32_t& width, std::uint32_t& height) {
    // The CRC covers the type and the 13 data bytes but not the length, so it is stored at 4 + 4 +
    // 13 = 21.
    if (Big_endian_32(chunk) != 13 || Big_endian_32(chunk + 4) != ihdr ||
        libdeflate_crc32(0, chunk + 4, 4 + 13) != Big_endian_32(chunk + 21))
        return false;
    // Both are written before the range check, so they may hold refused values when this returns
    // false.
    width = Big_endian_32(chunk + 8);
    height = Big_endian_32(chunk + 12);
    return width != 0 && width <= max_chunk_length && height != 0 && height <= max_chunk_length;
}

bool Read_ihdr(const std::uint8_t* chunk, Png_image& image) {
    if (!Read_ihdr_size(chunk, image.width, image.height)) return false;
    const std::uint8_t* data = chunk + 8;
    image.depth = data[8];
    image.colour_type = data[9];
    // Compression and filter methods 0 are the only ones; interlace 0 or 1.
    if (!Depth_fits(image.colour_type, image.depth) || data[10] != 0 || data[11] != 0 || data[12] > 1)
        return false;
    image.interlaced = data[12] == 1;
    image.channels = Channels(image.colour_type);
    // Row_bytes reads depth and channels from `image`, so this comes after both are set.
    image.row_bytes = Row_bytes(image, image.width);
    return true;
}

std::size_t Row_bytes(const Png_image& image, std::uint32_t width) {
    // Rounded up to whole bytes: 10 pixels of one 1-bit channel give (10 + 7) / 8 = 2. The product
    // is taken in 64 bits, since a 31-bit width times 64 bits a pixel would overflow 32.
    return static_cast<std::size_t>((std::uint64_t{width} * static_cast<unsigned>(image.channels * image.depth) + 7) / 8);
}

Chunk_verdict Read_palette(const std::uint8_t* data, std::uint32_t length, Png_image& image) {
    // libpng refuses a second PLTE, one after tRNS, one in a grey image and
    // one of a length that is no whole number of entries.
    if (image.has_palette || image.has_transparency || (image.colour_type & 2) == 0 || length == 0 ||
        length % 3 != 0 || length > 3 * 256)
        return Chunk_verdict::damaged;
    image.has_palette = true;
    if (image.colour_type != indexed) return Chunk_verdict::read;  // a suggestion, unused
    image.palette_size = length / 3;
    // libpng drops the entries that no index of the depth can reach.
    if (image.palette_size > 1u << image.depth) return Chunk_verdict::not_taken;
    // Three bytes go into each four-byte entry; the alpha stays at 255 until tRNS sets it.
    for (unsigned i = 0; i < image.palette_size; ++i) std::memcpy(image.palette[i], data + 3 * i, 3);
    return Chunk_verdict::read;
}

Chunk_verdict Read_transparency(const std::uint8_t* data, std::uint32_t length, Png_image& image) {
    if (image.has_transparency) return Chunk_verdict::damaged;
    image.has_transparency = true;
    const unsigned sample_max = (1u << image.depth) - 1;
    switch (image.colour_type) {
        case indexed:
            if (!image.has_palette || length == 0 || length > image.palette_size) return Chunk_verdict::damaged;
            // tRNS may be shorter than the palette: with 2 bytes for 4 entries, entries 2 and 3
            // stay opaque.
            for (unsigned i = 0; i < length; ++i) image.palette[i][3] = data[i];
            return Chunk_verdict::read;
        case grey:
        case truecolour: {
            const unsigned samples = image.colour_type == grey ? 1 : 3;
            // A key takes two bytes a sample at any depth, so grey needs 2 bytes and truecolour 6.
            if (length != 2 * samples) return Chunk_verdict::damaged;
            image.has_key = true;
            for (unsigned c = 0; c < samples; ++c) {
                image.key[c] = Big_endian_16(data + 2 * c);
                // libpng masks a key beyond the depth; no such file is made
                // on purpose, so libpng decides it.
                if (image.key[c] > sample_max) return Chunk_verdict::not_taken;
            }
            return Chunk_verdict::read;
        }
        default:
            return Chunk_verdict::damaged;  // an alpha channel and tRNS
    }
}

bool Valid_chunk_name(const std::uint8_t* name) {
    for (int i = 0; i < 4; ++i)
        if (!((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z'))) return false;
    return true;
}
