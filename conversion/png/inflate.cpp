#include "conversion/png/inflate.h"

#include <libdeflate.h>

#include <memory>
#include <new>

#include "conversion/png/chunks.h"

namespace {

struct Decompressor_release {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

}  // namespace

Chunk_verdict Check_zlib_header(const std::uint8_t* data, std::size_t length, std::uint64_t inflated) {
    // Deflate, no preset dictionary, a window of at most 32 KB, a header
    // check that holds.
    if (length < 2 || (data[0] & 0x0f) != 8 || (data[0] >> 4) > 7 || (data[0] * 256u + data[1]) % 31 != 0 ||
        (data[1] & 0x20) != 0)
        return Chunk_verdict::damaged;
    // libdeflate ignores the window, and zlib refuses a distance that
    // reaches past a smaller one only when the data are longer than it.
    // Encoders shrink the window to fit small images, which therefore stay.
    const bool fits = (data[0] >> 4) == 7 || inflated <= std::uint64_t{1} << ((data[0] >> 4) + 8);
    return fits ? Chunk_verdict::read : Chunk_verdict::not_taken;
}

// libdeflate decodes a few deflate streams that no encoder writes and zlib,
// so libpng, refuses: length symbols 286 and 287 and distance symbols 30 and
// 31; more than 286 literal/length or 30 distance codes declared; a run of
// code lengths past the declared codes; a code of one symbol of one bit sent
// as codeword 1; a length symbol where the distance code is empty. Such a
// file is decoded here, not refused. tests/png_differential_test.cpp builds
// each, and the fuzz target allows exactly these.
Inflate_result Inflate_image_data(const std::uint8_t* data, std::size_t length, std::uint8_t* out,
                                  std::size_t size) {
    std::unique_ptr<libdeflate_decompressor, Decompressor_release> decompressor(libdeflate_alloc_decompressor());
    if (decompressor == nullptr) throw std::bad_alloc();
    std::size_t used = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(decompressor.get(), data, length, out, size, &used, nullptr);
    if (result == LIBDEFLATE_SUCCESS)
        // Data after the stream: libpng refuses them in the stream's own
        // chunk and skips them in a later one, so it decides.
        return used == length ? Inflate_result::done : Inflate_result::not_taken;
    // Too much data or too little: libpng refuses most such files, but
    // takes some once it has every row (more data in a later IDAT chunk, a
    // stream cut short there), so it decides, in today's words.
    if (result != LIBDEFLATE_BAD_DATA) return Inflate_result::not_taken;
    // Inflated again without the zlib wrapper, to tell a wrong checksum from
    // other damage, which libpng decides.
    const libdeflate_result raw =
        libdeflate_deflate_decompress_ex(decompressor.get(), data + 2, length - 2, out, size, &used, nullptr);
    if (raw == LIBDEFLATE_SUCCESS && used + 2 + 4 == length &&
        Big_endian_32(data + length - 4) != libdeflate_adler32(1, out, size))
        return Inflate_result::checksum_wrong;
    return Inflate_result::not_taken;
}
