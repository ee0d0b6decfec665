#include "conversion/bmp/decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "conversion/bmp/rle.h"
#include "conversion/bytes.h"
#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/image_limits.h"

namespace {

constexpr std::uint32_t bi_rgb = 0, bi_rle8 = 1, bi_rle4 = 2, bi_bitfields = 3, bi_jpeg = 4, bi_png = 5,
                        bi_alphabitfields = 6;

// The file a bitmap is read from, and what its messages call it: a BMP, or
// the icon that holds the bitmap.
struct Source {
    std::FILE* file;
    const std::string& name;
    const char* format;
};

[[noreturn]] void Damaged(const Source& in, const std::string& what) {
    throw Conversion_failure(in.name + ": damaged " + in.format + " image (" + what + ")");
}

[[noreturn]] void Unsupported(const Source& in, const std::string& what) {
    throw Conversion_failure(in.name + ": unsupported " + in.format + " image (" + what + ")");
}

// Reads `count` bytes, or fails as damaged where the file ends first.
void Read_or_fail(const Source& in, void* data, std::size_t count) {
    if (!Read_exactly(in.file, in.name, data, count)) Damaged(in, "the file ends too early");
}

// One channel of a 16- or 32-bit pixel: its bits, scaled to 8 by
// v × 255 / max, rounded.
struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint32_t max = 0;
    std::vector<std::uint8_t> scaled;  // by value, for channels of up to 16 bits

    std::uint8_t Of(std::uint32_t pixel) const {
        const std::uint32_t value = (pixel & mask) >> shift;
        if (!scaled.empty()) return scaled[value];
        if (max == 0) return 0;
        return To_8_bits<std::uint64_t>(value, max);
    }
};

// False for a mask whose bits are not contiguous.
bool Make_channel(std::uint32_t mask, Channel& channel) {
    channel.mask = mask;
    if (mask == 0) return true;
    channel.shift = std::countr_zero(mask);
    channel.max = mask >> channel.shift;
    if ((channel.max & (channel.max + 1)) != 0) return false;
    if (channel.max <= 0xffff) {
        channel.scaled.resize(std::size_t{channel.max} + 1);
        for (std::uint32_t v = 0; v <= channel.max; ++v)
            channel.scaled[v] = To_8_bits(v, channel.max);
    }
    return true;
}

struct Header {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool top_down = false;
    int bits = 0;
    std::uint32_t compression = bi_rgb;
    Channel red, green, blue, alpha;
    std::uint64_t colours = 0;  // palette entries in the file
    int entry_bytes = 4;        // 3 in an OS/2 1.x palette
    std::uint64_t palette_at = 0;
    std::uint64_t row_bytes = 0;  // a row in the file, padded to 4 bytes
};

// Reads the header at `at` (its first field, its size); `icon` halves the
// height, which counts the mask's rows too.
Header Read_header(const Source& in, std::uint64_t at, bool icon) {
    Seek_to(in.file, in.name, at);
    std::uint8_t bytes[124] = {};
    Read_or_fail(in, bytes, 4);
    const std::uint32_t size = Little_endian_32(bytes);
    const bool core = size == 12, os2 = size == 16 || size == 64;
    if (!core && !os2 && size != 40 && size != 52 && size != 56 && size != 108 && size != 124)
        Damaged(in, icon ? "an image that is neither a bitmap nor a PNG" : "a header of unknown size");
    Read_or_fail(in, bytes + 4, size - 4);

    Header header;
    std::int64_t width = 0, height = 0;
    std::uint32_t colours_used = 0;
    if (core) {
        width = Little_endian_16(bytes + 4);
        height = Little_endian_16(bytes + 6);
        header.bits = static_cast<int>(Little_endian_16(bytes + 10));
        header.entry_bytes = 3;
    } else {
        width = static_cast<std::int32_t>(Little_endian_32(bytes + 4));
        height = static_cast<std::int32_t>(Little_endian_32(bytes + 8));
        header.bits = static_cast<int>(Little_endian_16(bytes + 14));
        header.compression = Little_endian_32(bytes + 16);
        colours_used = Little_endian_32(bytes + 32);
    }
    std::uint64_t after_header = at + size;
    if (os2 && header.compression > bi_rle4) Unsupported(in, "OS/2 Huffman or RLE24 compression");
    if (header.compression == bi_jpeg || header.compression == bi_png)
        Unsupported(in, header.compression == bi_jpeg ? "it holds a JPEG" : "it holds a PNG");
    if (header.compression > bi_alphabitfields) Damaged(in, "an unknown compression");
    if (width < 0) Damaged(in, "a negative width");
    header.top_down = height < 0;
    if (icon) height /= 2;
    header.width = static_cast<std::uint32_t>(width);
    header.height = static_cast<std::uint32_t>(height < 0 ? -height : height);

    const int bits = header.bits;
    const bool masked = header.compression == bi_bitfields || header.compression == bi_alphabitfields;
    const bool valid_bits = header.compression == bi_rle8 ? bits == 8
                            : header.compression == bi_rle4 ? bits == 4
                            : masked ? bits == 16 || bits == 32
                            : bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
    if (!valid_bits) Damaged(in, "an invalid number of bits a pixel for its compression");
    if (header.top_down && (header.compression == bi_rle8 || header.compression == bi_rle4))
        Damaged(in, "a top-down RLE image");

    std::uint32_t masks[4] = {bits == 16 ? 0x7c00u : 0xff0000u, bits == 16 ? 0x3e0u : 0xff00u,
                              bits == 16 ? 0x1fu : 0xffu, 0};
    if (masked && size == 40) {
        // The masks follow a BITMAPINFOHEADER; later headers hold them.
        const std::size_t count = header.compression == bi_alphabitfields ? 4 : 3;
        Read_or_fail(in, bytes + 40, 4 * count);
        after_header += 4 * count;
        for (std::size_t c = 0; c < count; ++c) masks[c] = Little_endian_32(bytes + 40 + 4 * c);
    } else if (masked && size >= 52) {
        for (std::size_t c = 0; c < 3; ++c) masks[c] = Little_endian_32(bytes + 40 + 4 * c);
    }
    // Only pixels stored by their masks, in a header that has an alpha mask,
    // have alpha: an uncompressed bitmap's fourth bytes are not alpha even
    // where its header holds an alpha mask.
    if (masked && size >= 56) masks[3] = Little_endian_32(bytes + 52);
    if (!Make_channel(masks[0], header.red) || !Make_channel(masks[1], header.green) ||
        !Make_channel(masks[2], header.blue) || !Make_channel(masks[3], header.alpha))
        Damaged(in, "colour masks whose bits are not contiguous");

    header.colours = colours_used != 0 ? colours_used : bits <= 8 ? std::uint64_t{1} << bits : 0;
    header.palette_at = after_header;
    header.row_bytes = (std::uint64_t{header.width} * static_cast<unsigned>(bits) + 31) / 32 * 4;
    return header;
}

using Palette = std::array<std::uint8_t, 3 * 256>;

// The palette as RGB; entries it does not have are black.
Palette Read_palette(const Source& in, const Header& header) {
    Palette palette{};
    if (header.bits > 8) return palette;
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(header.colours, 1u << header.bits));
    std::vector<std::uint8_t> entries(count * static_cast<unsigned>(header.entry_bytes));
    Read_or_fail(in, entries.data(), entries.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = entries.data() + i * static_cast<unsigned>(header.entry_bytes);
        palette[3 * i] = entry[2];
        palette[3 * i + 1] = entry[1];
        palette[3 * i + 2] = entry[0];
    }
    return palette;
}

// One row from the file into the canvas: RGB, and with 4 `pixel_bytes` the
// alpha (the raw one of a 32-bit icon, else opaque unless the header has an
// alpha mask).
void Convert_row(const Header& header, const Palette& palette, const std::uint8_t* in, std::uint8_t* out,
                 int pixel_bytes, bool raw_alpha) {
    const std::uint32_t width = header.width;
    const auto step = static_cast<unsigned>(pixel_bytes);
    const int bits = header.bits;
    for (std::uint32_t x = 0; x < width; ++x, out += step) {
        std::uint8_t alpha = 255;
        if (bits <= 8) {
            const unsigned per_byte = 8u / static_cast<unsigned>(bits);
            const unsigned shift = (per_byte - 1 - x % per_byte) * static_cast<unsigned>(bits);
            const unsigned index = (in[x / per_byte] >> shift) & ((1u << bits) - 1);
            std::memcpy(out, palette.data() + 3 * index, 3);
        } else if (bits == 24) {
            const std::uint8_t* pixel = in + 3 * std::size_t{x};
            out[0] = pixel[2];
            out[1] = pixel[1];
            out[2] = pixel[0];
        } else {
            const std::uint32_t pixel = bits == 16 ? Little_endian_16(in + 2 * std::size_t{x}) : Little_endian_32(in + 4 * std::size_t{x});
            out[0] = header.red.Of(pixel);
            out[1] = header.green.Of(pixel);
            out[2] = header.blue.Of(pixel);
            if (raw_alpha)
                alpha = static_cast<std::uint8_t>(pixel >> 24);
            else if (header.alpha.mask != 0)
                alpha = header.alpha.Of(pixel);
        }
        if (pixel_bytes == 4) out[3] = alpha;
    }
}

// The bytes of a row of `width` pixels of `bits` bits, without its padding.
std::uint64_t Unpadded_row_bytes(std::uint32_t width, int bits) {
    return (std::uint64_t{width} * static_cast<unsigned>(bits) + 7) / 8;
}

// Rows of `row_bytes` at the file's position, from the bottom unless
// `top_down`, each given to `row_done` with its canvas row. Only the last
// row's padding, after its `unpadded_bytes`, may be missing.
template <typename Row_done>
void Read_rows(const Source& in, std::uint32_t height, std::uint64_t row_bytes, std::uint64_t unpadded_bytes,
               bool top_down, Row_done row_done) {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(row_bytes));
    for (std::uint32_t r = 0; r < height; ++r) {
        const std::size_t got = std::fread(row.data(), 1, row.size(), in.file);
        if (got < row.size() && (r + 1 < height || got < unpadded_bytes)) {
            if (std::ferror(in.file)) Fail_to_read(in.name);
            Damaged(in, r == 0 && got == 0 ? "the pixel data start beyond the file's end" : "the pixel data end too early");
        }
        row_done(top_down ? r : height - 1 - r, row.data());
    }
}

// Refuses pixel data at `at` that the file cannot hold, before the canvas
// is allocated.
void Check_file_holds(const Source& in, std::uint64_t at, std::uint64_t bytes) {
    const std::uint64_t size = File_size(in.file, in.name);
    if (at >= size) Damaged(in, "the pixel data start beyond the file's end");
    if (bytes > size - at) Damaged(in, "the pixel data end too early");
}

Canvas Decode(const Source& in, const Header& header, std::uint64_t pixels_at) {
    const bool rle = header.compression == bi_rle8 || header.compression == bi_rle4;
    const int pixel_bytes = header.alpha.mask != 0 ? 4 : 3;
    Check_image_size(in.name, header.width, header.height, header.row_bytes, pixel_bytes);
    const Palette palette = Read_palette(in, header);
    const std::uint64_t last_row_bytes = Unpadded_row_bytes(header.width, header.bits);
    // An RLE stream may be far smaller than its pixels.
    Check_file_holds(in, pixels_at, rle ? 2 : header.row_bytes * (header.height - 1) + last_row_bytes);
    Seek_to(in.file, in.name, pixels_at);
    const std::size_t stride = std::size_t{header.width} * static_cast<unsigned>(pixel_bytes);
    Pixels pixels = Allocate_pixels(stride * header.height);
    if (rle) {
        Decode_rle(in.file, in.name, header.width, header.height, header.compression == bi_rle4, palette.data(),
                   pixels.get());
        return Packed_canvas(header.width, header.height, std::move(pixels), 3);
    }
    Read_rows(in, header.height, header.row_bytes, last_row_bytes, header.top_down,
              [&](std::uint32_t y, const std::uint8_t* row) {
                  Convert_row(header, palette, row, pixels.get() + y * stride, pixel_bytes, false);
              });
    if (pixel_bytes == 3) return Packed_canvas(header.width, header.height, std::move(pixels), 3);
    return Flatten_rgba(header.width, header.height, std::move(pixels));
}

}  // namespace

Canvas Decode_bmp(std::FILE* file, const std::string& name) {
    const Source in{file, name, "BMP"};
    std::uint8_t file_header[14];
    Seek_to(file, name, 0);
    Read_or_fail(in, file_header, sizeof file_header);
    const std::uint64_t pixels_at = Little_endian_32(file_header + 10);
    const Header header = Read_header(in, sizeof file_header, false);
    if (pixels_at < header.palette_at) Damaged(in, "the pixel data start inside its header");
    return Decode(in, header, pixels_at);
}

Canvas Decode_icon_bitmap(std::FILE* file, const std::string& name, std::uint64_t offset) {
    const Source in{file, name, "ICO"};
    const Header header = Read_header(in, offset, true);
    if (header.compression != bi_rgb) Damaged(in, "an icon bitmap that is compressed or has colour masks");
    Check_image_size(name, header.width, header.height, header.row_bytes, 4);
    const Palette palette = Read_palette(in, header);
    // An icon's bitmap has no offset of its own: the pixels follow the
    // palette, and the mask follows them.
    const std::uint64_t pixels_at = header.palette_at + header.colours * static_cast<unsigned>(header.entry_bytes);
    const std::uint64_t mask_row_bytes = (std::uint64_t{header.width} + 31) / 32 * 4;
    Check_file_holds(in, pixels_at, header.row_bytes * header.height);
    Seek_to(file, name, pixels_at);
    const std::size_t stride = std::size_t{header.width} * 4;
    Pixels pixels = Allocate_pixels(stride * header.height);
    const bool raw_alpha = header.bits == 32;
    bool any_alpha = false;
    Read_rows(in, header.height, header.row_bytes, header.row_bytes, false, [&](std::uint32_t y, const std::uint8_t* row) {
        std::uint8_t* out = pixels.get() + y * stride;
        Convert_row(header, palette, row, out, 4, raw_alpha);
        for (std::uint32_t x = 0; raw_alpha && !any_alpha && x < header.width; ++x) any_alpha = out[4 * x + 3] != 0;
    });
    // A 32-bit icon whose alpha is all 0 was written for systems that use
    // the mask alone.
    if (!any_alpha) {
        Read_rows(in, header.height, mask_row_bytes, Unpadded_row_bytes(header.width, 1), false, [&](std::uint32_t y, const std::uint8_t* row) {
            std::uint8_t* out = pixels.get() + y * stride;
            for (std::uint32_t x = 0; x < header.width; ++x)
                out[4 * x + 3] = (row[x / 8] >> (7 - x % 8) & 1) != 0 ? 0 : 255;
        });
    }
    return Flatten_rgba(header.width, header.height, std::move(pixels));
}

int Icon_bitmap_depth(const std::uint8_t* start, std::size_t length) {
    if (length < 16) return 0;
    return static_cast<int>(Little_endian_16(start + (Little_endian_32(start) == 12 ? 10 : 14)));
}
