/*
 * Makes PNG bytes in two ways. Write_png packs a fixture's samples into rows and lets libpng
 * encode them into a vector, and Noise_png feeds it pseudo-random samples. Chunk, Ihdr_data,
 * Deflate and Png_from_chunks build a file by hand without checking that its parts agree, so tests
 * can describe images that libpng would refuse to write. Write_zero_bomb uses those chunk helpers
 * too, but streams its output to disk piece by piece.
 */
#include "tests/support/png_writer.h"

#include "tests/support/files.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

int Channels(int colour_type) {
    switch (colour_type) {
        case PNG_COLOR_TYPE_GRAY: return 1;
        case PNG_COLOR_TYPE_PALETTE: return 1;
        case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
        case PNG_COLOR_TYPE_RGB: return 3;
        default: return 4;
    }
}

namespace {

// The I/O pointer is the output vector that Write_png registers with png_set_write_fn.
void Append(png_structp png, png_bytep data, size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// There is nothing to flush in a vector, but a null callback would make libpng use its default,
// which treats the I/O pointer as a FILE.
void Flush(png_structp) {}

// The tests only write valid images, so an error here is a fault in a test.
[[noreturn]] void On_error(png_structp, png_const_charp message) {
    // libpng requires that its error handler does not return; aborting also spares Write_png a
    // setjmp.
    std::fprintf(stderr, "libpng could not write a test image: %s\n", message);
    std::abort();
}

// Packs one row of samples at the fixture's depth, most significant bits first.
std::vector<std::uint8_t> Pack_row(const Png_fixture& fixture, std::uint32_t y) {
    // Counts samples, not bytes: an RGB row 3 pixels wide has 9, so row 2 starts at sample 18.
    const size_t per_row = size_t{fixture.width} * Channels(fixture.colour_type);
    const std::uint16_t* samples = fixture.samples.data() + y * per_row;
    std::vector<std::uint8_t> row;
    if (fixture.bit_depth == 16) {
        for (size_t i = 0; i < per_row; ++i) {
            row.push_back(static_cast<std::uint8_t>(samples[i] >> 8));
            row.push_back(static_cast<std::uint8_t>(samples[i]));
        }
        return row;
    }
    // Rounds up to whole bytes: 5 samples of 2 bits are 10 bits and take 2 bytes. The zeros
    // matter, as samples are ORed in and the padding bits stay 0.
    row.assign((per_row * fixture.bit_depth + 7) / 8, 0);
    for (size_t i = 0; i < per_row; ++i) {
        const size_t bit = i * fixture.bit_depth;
        // At depth 2, sample 1 starts at bit 2 and is shifted left by 8 - 2 - 2 = 4, so a value of
        // 3 becomes 0x30. Depths 1, 2, 4 and 8 divide a byte evenly, so no sample straddles two; a
        // value too big for the depth would spill into its neighbour.
        row[bit / 8] |= static_cast<std::uint8_t>(samples[i] << (8 - fixture.bit_depth - bit % 8));
    }
    return row;
}

}  // namespace

std::vector<std::uint8_t> Write_png(const Png_fixture& fixture) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, On_error, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::vector<std::uint8_t>> rows;
    // libpng is given only pointers to these rows, so they must live until png_write_png returns.
    for (std::uint32_t y = 0; y < fixture.height; ++y) rows.push_back(Pack_row(fixture, y));
    std::vector<png_bytep> row_pointers;
    for (auto& row : rows) row_pointers.push_back(row.data());
    {
        png_set_write_fn(png, &out, Append, Flush);
        png_set_IHDR(png, info, fixture.width, fixture.height, fixture.bit_depth, fixture.colour_type,
                     fixture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        std::vector<png_color> palette;
        // An incomplete triple at the end is dropped: 7 bytes give 2 entries.
        for (size_t i = 0; i + 2 < fixture.palette.size(); i += 3)
            palette.push_back({fixture.palette[i], fixture.palette[i + 1], fixture.palette[i + 2]});
        if (!palette.empty())
            png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
        png_color_16 key{};
        // Grey and red both take key[0], since libpng writes the field or fields that suit the
        // colour type.
        key.gray = fixture.key[0];
        key.red = fixture.key[0];
        key.green = fixture.key[1];
        key.blue = fixture.key[2];
        // An image has one tRNS chunk, so palette alpha takes precedence over a colour key.
        if (!fixture.palette_alpha.empty())
            png_set_tRNS(png, info, fixture.palette_alpha.data(),
                         static_cast<int>(fixture.palette_alpha.size()), nullptr);
        else if (fixture.has_key)
            png_set_tRNS(png, info, nullptr, 0, &key);
        if (fixture.add_gamma_and_sbit) {
            png_set_gAMA_fixed(png, info, 100000);
            // sBIT may not exceed the sample depth, so a 1-bit or 2-bit image gets its own depth
            // instead of 3.
            const auto depth = static_cast<png_byte>(std::min(fixture.bit_depth, 3));
            png_color_8 bits{depth, depth, depth, depth, depth};
            png_set_sBIT(png, info, &bits);
        }
        std::vector<png_text> texts;
        for (const std::string& t : fixture.text) {
            png_text entry{};
            entry.compression = PNG_TEXT_COMPRESSION_NONE;
            entry.key = const_cast<char*>("Comment");
            entry.text = const_cast<char*>(t.c_str());
            texts.push_back(entry);
        }
        if (!texts.empty()) png_set_text(png, info, texts.data(), static_cast<int>(texts.size()));
        png_set_rows(png, info, row_pointers.data());
        // Writes the whole file from what info holds. The rows are full ones even for an
        // interlaced image; libpng picks out each pass's pixels itself.
        png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

void Put_word(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

// type must have at least four characters, of which the first four are used. The length field
// counts the data alone, while the CRC covers type and data: 13 bytes of data make a 25-byte chunk
// with its CRC at offset 21.
std::vector<std::uint8_t> Chunk(const std::string& type, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out(12 + data.size());
    Put_word(out.data(), static_cast<std::uint32_t>(data.size()));
    std::copy(type.begin(), type.begin() + 4, out.begin() + 4);
    std::copy(data.begin(), data.end(), out.begin() + 8);
    const uLong crc = crc32(0, out.data() + 4, static_cast<uInt>(data.size() + 4));
    Put_word(out.data() + 8 + data.size(), static_cast<std::uint32_t>(crc));
    return out;
}

// Adds no IEND and checks neither order nor content, so a damaged stream comes out just as given.
std::vector<std::uint8_t> Png_from_chunks(const std::vector<std::vector<std::uint8_t>>& chunks) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const auto& chunk : chunks) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

std::vector<std::uint8_t> Ihdr_data(std::uint32_t width, std::uint32_t height, int bit_depth,
                                    int colour_type, int interlace) {
    std::vector<std::uint8_t> data;
    for (std::uint32_t value : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) data.push_back(static_cast<std::uint8_t>(value >> shift));
    data.push_back(static_cast<std::uint8_t>(bit_depth));
    data.push_back(static_cast<std::uint8_t>(colour_type));
    // Compression and filter method, for which PNG defines only 0.
    data.push_back(0);
    data.push_back(0);
    data.push_back(static_cast<std::uint8_t>(interlace));
    return data;
}

std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data) {
    // compressBound gives the worst case, so the output fits; compress then replaces size with the
    // length it used.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::vector<std::uint8_t> out(size);
    if (compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK)
        throw std::runtime_error("compress failed");
    out.resize(size);
    return out;
}

std::vector<std::uint8_t> Noise_png(std::uint32_t width, std::uint32_t height, unsigned seed,
                                    int colour_type) {
    Png_fixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.colour_type = colour_type;
    std::minstd_rand random(seed);
    fixture.samples.resize(size_t{width} * height * Channels(colour_type));
    // minstd_rand's sequence is fixed by the C++ standard, so a seed gives the same samples on
    // every platform.
    for (std::uint16_t& sample : fixture.samples) sample = static_cast<std::uint16_t>(random() >> 8 & 0xff);
    return Write_png(fixture);
}

// ihdr is not compared with inflated_bytes, so the two may disagree.
void Write_zero_bomb(const std::filesystem::path& path, const std::vector<std::uint8_t>& ihdr,
                     std::uint64_t inflated_bytes) {
    std::ofstream out(path, std::ios::binary);
    const auto put = [&](const std::vector<std::uint8_t>& bytes) {
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    put(Png_from_chunks({Chunk("IHDR", ihdr)}));
    z_stream stream{};
    // Run-length matching is all that zeros need, and it is far faster.
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15, 9, Z_RLE) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::vector<std::uint8_t> zeros(1 << 20, 0);
    std::vector<std::uint8_t> compressed(1 << 16);
    int flush = Z_NO_FLUSH;
    for (;;) {
        // Refills only once deflate has taken all its input, as a full output buffer can leave
        // some behind. For 2.5 MiB the pieces are 1, 1 and 0.5 MiB, and the last one switches to
        // Z_FINISH; for 0 bytes the first, empty piece does.
        if (stream.avail_in == 0 && flush == Z_NO_FLUSH) {
            const std::uint64_t piece = std::min<std::uint64_t>(inflated_bytes, zeros.size());
            inflated_bytes -= piece;
            stream.next_in = zeros.data();
            stream.avail_in = static_cast<uInt>(piece);
            if (inflated_bytes == 0) flush = Z_FINISH;
        }
        stream.next_out = compressed.data();
        stream.avail_out = static_cast<uInt>(compressed.size());
        const int status = deflate(&stream, flush);
        if (status == Z_STREAM_ERROR) throw std::runtime_error("deflate failed");
        const size_t produced = compressed.size() - stream.avail_out;
        // deflate may hold its output back for several calls, and no empty IDAT is written for
        // those.
        if (produced > 0)
            put(Chunk("IDAT", std::vector<std::uint8_t>(compressed.begin(),
                                                        compressed.begin() + static_cast<long>(produced))));
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&stream);
    put(Chunk("IEND", {}));
    // A stream's failure state persists, so this also catches a failed open or an earlier failed
    // write.
    if (!out) throw std::runtime_error("cannot write " + Utf8_of(path));
}
