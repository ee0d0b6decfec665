#include "conversion/png_whole_decode.h"

#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "conversion/flatten.h"
#include "conversion/image_limits.h"
#include "conversion/png_unfilter.h"
#if defined(__SSE2__)
#include "conversion/png_ssse3.h"
#endif
#include "platform/platform.h"

namespace {

constexpr std::uint32_t Chunk_type(const char (&name)[5]) {
    return std::uint32_t{static_cast<std::uint8_t>(name[0])} << 24 |
           std::uint32_t{static_cast<std::uint8_t>(name[1])} << 16 |
           std::uint32_t{static_cast<std::uint8_t>(name[2])} << 8 | static_cast<std::uint8_t>(name[3]);
}

constexpr std::uint32_t ihdr = Chunk_type("IHDR");
constexpr std::uint32_t plte = Chunk_type("PLTE");
constexpr std::uint32_t trns = Chunk_type("tRNS");
constexpr std::uint32_t idat = Chunk_type("IDAT");
constexpr std::uint32_t iend = Chunk_type("IEND");

constexpr std::uint32_t max_chunk_length = 0x7fffffff;

enum Colour_type { grey = 0, truecolour = 2, indexed = 3, grey_alpha = 4, truecolour_alpha = 6 };

std::uint32_t Big_endian_32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

unsigned Big_endian_16(const std::uint8_t* at) { return unsigned{at[0]} << 8 | at[1]; }

std::uint8_t Scale_16(unsigned sample) { return static_cast<std::uint8_t>((sample * 255 + 32767) / 65535); }

#if defined(__SSE2__)
// Scale_16 on four big-endian samples in 32-bit lanes, widened from `raw`'s
// low or high half. With x = v × 255 + 32767, below 2^24, x / 65535 equals
// (x + (x >> 16) + 1) >> 16.
template <bool high>
__m128i Scale_16_lanes(__m128i raw) {
    const __m128i swapped = _mm_or_si128(_mm_slli_epi16(raw, 8), _mm_srli_epi16(raw, 8));
    const __m128i v = high ? _mm_unpackhi_epi16(swapped, _mm_setzero_si128())
                           : _mm_unpacklo_epi16(swapped, _mm_setzero_si128());
    const __m128i x = _mm_add_epi32(_mm_sub_epi32(_mm_slli_epi32(v, 8), v), _mm_set1_epi32(32767));
    return _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(x, _mm_srli_epi32(x, 16)), _mm_set1_epi32(1)), 16);
}

// 16-bit RGBA to 8-bit, four pixels at a time, each 32 bytes loaded before
// the 16 that may reach into them are stored; returns the pixels done.
std::uint32_t Scale_rgba_16_row_sse2(const std::uint8_t* in, std::uint8_t* out, std::uint32_t width) {
    std::uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * std::size_t{x}));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * std::size_t{x} + 16));
        const __m128i low = _mm_packs_epi32(Scale_16_lanes<false>(first), Scale_16_lanes<true>(first));
        const __m128i high = _mm_packs_epi32(Scale_16_lanes<false>(second), Scale_16_lanes<true>(second));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * std::size_t{x}), _mm_packus_epi16(low, high));
    }
    return x;
}
#endif

// What the chunks up to the image data say about the image.
struct Png_image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int depth = 0;
    int colour_type = 0;
    int channels = 0;
    bool interlaced = false;
    std::size_t row_bytes = 0;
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

int Channels(int colour_type) {
    switch (colour_type) {
        case truecolour: return 3;
        case grey_alpha: return 2;
        case truecolour_alpha: return 4;
        default: return 1;
    }
}

// IHDR's fields, checked as libpng checks them.
bool Read_header(const std::uint8_t* data, Png_image& image) {
    image.width = Big_endian_32(data);
    image.height = Big_endian_32(data + 4);
    image.depth = data[8];
    image.colour_type = data[9];
    if (image.width == 0 || image.width > max_chunk_length || image.height == 0 ||
        image.height > max_chunk_length)
        return false;
    const int depth = image.depth;
    bool depth_fits = false;
    switch (image.colour_type) {
        case grey: depth_fits = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
        case indexed: depth_fits = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
        case truecolour:
        case grey_alpha:
        case truecolour_alpha: depth_fits = depth == 8 || depth == 16; break;
        default: return false;
    }
    // Compression and filter methods 0 are the only ones; interlace 0 or 1.
    if (!depth_fits || data[10] != 0 || data[11] != 0 || data[12] > 1) return false;
    image.interlaced = data[12] == 1;
    image.channels = Channels(image.colour_type);
    image.row_bytes = static_cast<std::size_t>(
        (std::uint64_t{image.width} * static_cast<unsigned>(image.channels * depth) + 7) / 8);
    return true;
}

Whole_png::Outcome Read_palette(const std::uint8_t* data, std::uint32_t length, Png_image& image) {
    // libpng refuses a second PLTE, one after tRNS, one in a grey image and
    // one of a length that is no whole number of entries.
    if (image.has_palette || image.has_transparency || (image.colour_type & 2) == 0 || length == 0 ||
        length % 3 != 0 || length > 3 * 256)
        return Whole_png::damaged;
    image.has_palette = true;
    if (image.colour_type != indexed) return Whole_png::decoded;  // a suggestion, unused
    image.palette_size = length / 3;
    // libpng drops the entries that no index of the depth can reach.
    if (image.palette_size > 1u << image.depth) return Whole_png::not_taken;
    for (unsigned i = 0; i < image.palette_size; ++i) std::memcpy(image.palette[i], data + 3 * i, 3);
    return Whole_png::decoded;
}

Whole_png::Outcome Read_transparency(const std::uint8_t* data, std::uint32_t length, Png_image& image) {
    if (image.has_transparency) return Whole_png::damaged;
    image.has_transparency = true;
    const unsigned sample_max = (1u << image.depth) - 1;
    switch (image.colour_type) {
        case indexed:
            if (!image.has_palette || length == 0 || length > image.palette_size) return Whole_png::damaged;
            for (unsigned i = 0; i < length; ++i) image.palette[i][3] = data[i];
            return Whole_png::decoded;
        case grey:
        case truecolour: {
            const unsigned samples = image.colour_type == grey ? 1 : 3;
            if (length != 2 * samples) return Whole_png::damaged;
            image.has_key = true;
            for (unsigned c = 0; c < samples; ++c) {
                image.key[c] = Big_endian_16(data + 2 * c);
                // libpng masks a key beyond the depth; no such file is made
                // on purpose, so libpng decides it.
                if (image.key[c] > sample_max) return Whole_png::not_taken;
            }
            return Whole_png::decoded;
        }
        default:
            return Whole_png::damaged;  // an alpha channel and tRNS
    }
}

bool Valid_chunk_name(const std::uint8_t* name) {
    for (int i = 0; i < 4; ++i)
        if (!((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z'))) return false;
    return true;
}

// Expands a row, unfiltered at `in`, to RGBA at `out`, from the front: an
// output pixel never reaches input that has not been read yet.
void Expand_row(const Png_image& image, const std::uint8_t* in, std::uint8_t* out) {
    const std::uint32_t width = image.width;
    const int depth = image.depth;
    const auto keyed = [&](unsigned sample) { return image.has_key && sample == image.key[0]; };
    switch (image.colour_type * 100 + std::min(depth, 8) + (depth == 16 ? 8 : 0)) {
        case grey * 100 + 1:
        case grey * 100 + 2:
        case grey * 100 + 4: {
            const unsigned mask = (1u << depth) - 1;
            const unsigned scale = 255 / mask;
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::size_t bit = std::size_t{x} * static_cast<unsigned>(depth);
                const unsigned sample = (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
                const auto value = static_cast<std::uint8_t>(sample * scale);
                const std::uint8_t pixel[4] = {value, value, value, keyed(sample) ? std::uint8_t{0} : std::uint8_t{255}};
                std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            }
            break;
        }
        case grey * 100 + 8:
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t value = in[x];
                const std::uint8_t pixel[4] = {value, value, value, keyed(value) ? std::uint8_t{0} : std::uint8_t{255}};
                std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            }
            break;
        case grey * 100 + 16:
            for (std::uint32_t x = 0; x < width; ++x) {
                const unsigned sample = Big_endian_16(in + 2 * std::size_t{x});
                const std::uint8_t value = Scale_16(sample);
                const std::uint8_t pixel[4] = {value, value, value, keyed(sample) ? std::uint8_t{0} : std::uint8_t{255}};
                std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            }
            break;
        case grey_alpha * 100 + 8:
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t value = in[2 * std::size_t{x}];
                const std::uint8_t pixel[4] = {value, value, value, in[2 * std::size_t{x} + 1]};
                std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            }
            break;
        case grey_alpha * 100 + 16:
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t value = Scale_16(Big_endian_16(in + 4 * std::size_t{x}));
                const std::uint8_t pixel[4] = {value, value, value, Scale_16(Big_endian_16(in + 4 * std::size_t{x} + 2))};
                std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            }
            break;
        case truecolour * 100 + 8:
#if defined(__SSE2__)
            if (!image.has_key && Has_ssse3()) {
                Expand_rgb_row_ssse3(in, out, width);
                break;
            }
#endif
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t* rgb = in + 3 * std::size_t{x};
                const bool is_key = image.has_key && rgb[0] == image.key[0] && rgb[1] == image.key[1] &&
                                    rgb[2] == image.key[2];
                const std::uint8_t pixel[4] = {rgb[0], rgb[1], rgb[2], is_key ? std::uint8_t{0} : std::uint8_t{255}};
                std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            }
            break;
        case truecolour * 100 + 16:
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::uint8_t* rgb = in + 6 * std::size_t{x};
                const unsigned r = Big_endian_16(rgb), g = Big_endian_16(rgb + 2), b = Big_endian_16(rgb + 4);
                const bool is_key = image.has_key && r == image.key[0] && g == image.key[1] && b == image.key[2];
                const std::uint8_t pixel[4] = {Scale_16(r), Scale_16(g), Scale_16(b),
                                               is_key ? std::uint8_t{0} : std::uint8_t{255}};
                std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            }
            break;
        case truecolour_alpha * 100 + 8:
            std::memmove(out, in, 4 * std::size_t{width});
            break;
        case truecolour_alpha * 100 + 16: {
            std::uint32_t x = 0;
#if defined(__SSE2__)
            x = Scale_rgba_16_row_sse2(in, out, width);
#endif
            for (; x < width; ++x) {
                const std::uint8_t* rgba = in + 8 * std::size_t{x};
                const std::uint8_t pixel[4] = {Scale_16(Big_endian_16(rgba)), Scale_16(Big_endian_16(rgba + 2)),
                                               Scale_16(Big_endian_16(rgba + 4)), Scale_16(Big_endian_16(rgba + 6))};
                std::memcpy(out + 4 * std::size_t{x}, pixel, 4);
            }
            break;
        }
        default: {  // indexed, 1 to 8 bits
            const unsigned mask = (1u << depth) - 1;
            for (std::uint32_t x = 0; x < width; ++x) {
                const std::size_t bit = std::size_t{x} * static_cast<unsigned>(depth);
                const unsigned index = (in[bit / 8] >> (8 - depth - bit % 8)) & mask;
                std::memcpy(out + 4 * std::size_t{x}, image.palette[index], 4);
            }
            break;
        }
    }
}

struct Decompressor_release {
    void operator()(libdeflate_decompressor* decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// Inflates the joined image data into exactly `size` bytes at `out`.
Whole_png::Outcome Inflate(const std::uint8_t* data, std::size_t length, std::uint8_t* out, std::size_t size) {
    std::unique_ptr<libdeflate_decompressor, Decompressor_release> decompressor(libdeflate_alloc_decompressor());
    if (decompressor == nullptr) throw std::bad_alloc();
    std::size_t used = 0;
    const libdeflate_result result =
        libdeflate_zlib_decompress_ex(decompressor.get(), data, length, out, size, &used, nullptr);
    if (result == LIBDEFLATE_SUCCESS)
        // Data after the stream: libpng refuses them in the stream's own
        // chunk and skips them in a later one, so it decides.
        return used == length ? Whole_png::decoded : Whole_png::not_taken;
    // Too much data or too little: libpng refuses most such files, but
    // takes some once it has every row (more data in a later IDAT chunk, a
    // stream cut short there), so it decides, in today's words.
    if (result != LIBDEFLATE_BAD_DATA) return Whole_png::not_taken;
    // Inflated again without the zlib wrapper, to tell a wrong checksum from
    // other damage, which libpng decides.
    const libdeflate_result raw =
        libdeflate_deflate_decompress_ex(decompressor.get(), data + 2, length - 2, out, size, &used, nullptr);
    if (raw == LIBDEFLATE_SUCCESS && used + 2 + 4 == length &&
        Big_endian_32(data + length - 4) != libdeflate_adler32(1, out, size))
        return Whole_png::checksum_wrong;
    return Whole_png::not_taken;
}

[[noreturn]] void Fail_to_read(const std::string& name) {
    throw Conversion_failure(name + ": cannot read: " + platform::Error_text(errno));
}

Whole_png Decode(std::FILE* file, const std::string& name, long start) {
    Whole_png result;
    result.outcome = Whole_png::damaged;
    if (std::fseek(file, 0, SEEK_END) != 0) {
        result.outcome = Whole_png::not_taken;
        return result;
    }
    const long end = std::ftell(file);
    if (end < start || std::fseek(file, start, SEEK_SET) != 0) {
        result.outcome = Whole_png::not_taken;
        return result;
    }

    std::uint8_t header[25];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) {
        if (std::ferror(file)) Fail_to_read(name);
        return result;
    }
    // libpng skips ancillary chunks even before IHDR, and decides such a file.
    if (Big_endian_32(header + 4) != ihdr) {
        result.outcome = Whole_png::not_taken;
        return result;
    }
    Png_image image;
    if (Big_endian_32(header) != 13 || libdeflate_crc32(0, header + 4, 17) != Big_endian_32(header + 21) ||
        !Read_header(header + 8, image))
        return result;
    result.outcome = Whole_png::not_taken;
    // Interlaced images are libpng's; so are the sizes it refuses, in the
    // words it has for them.
    if (image.interlaced ||
        !Image_size_problem(image.width, image.height, Raster_memory_limit(),
                            std::numeric_limits<std::size_t>::max())
             .empty())
        return result;
    const std::uint64_t filtered = std::uint64_t{image.height} * (image.row_bytes + 1);
    // The rest of the file holds the image data. More than any encoder
    // writes for these rows (deflate's stored blocks grow them by a little)
    // is left to libpng, which stops inflating soon after the last row, so
    // a small file that inflates to gigabytes never allocates more than the
    // file.
    const std::uint64_t rest = static_cast<std::uint64_t>(end - start) - sizeof header;
    if (rest > 2 * filtered + (1 << 16)) return result;
    // The rows inflate into the end of a buffer that holds both them and the
    // RGBA raster, with one byte a row to spare for the filter types, and are
    // expanded towards its start; 16-bit truecolour rows are longer than the
    // raster's, which then takes the buffer's start.
    const std::uint64_t pixel_count = std::uint64_t{image.width} * image.height;
    const std::uint64_t buffer_bytes = std::max(4 * pixel_count + image.height, filtered);
    // The file and that buffer are held together while inflating; where they
    // would take more than the whole conversion may (both rasters and a
    // little), libpng streams the file instead.
    if (rest + buffer_bytes > raster_bytes_per_pixel * pixel_count + (32 << 20)) return result;

    // The chunks after IHDR, read whole; the IDAT data are then moved
    // together at the first one's place.
    Pixels chunks = Allocate_pixels(std::max<std::size_t>(static_cast<std::size_t>(rest), 1));
    std::uint8_t* bytes = chunks.get();
    if (std::fread(bytes, 1, static_cast<std::size_t>(rest), file) != rest) {
        if (std::ferror(file)) Fail_to_read(name);
        result.outcome = Whole_png::damaged;
        return result;
    }
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    std::size_t data_start = none, data_end = none;
    bool data_done = false;
    result.outcome = Whole_png::damaged;
    for (std::size_t at = 0;;) {
        if (rest - at < 12) return result;
        const std::uint32_t length = Big_endian_32(bytes + at);
        const std::uint32_t type = Big_endian_32(bytes + at + 4);
        if (length > max_chunk_length || length > rest - at - 12 || !Valid_chunk_name(bytes + at + 4) ||
            libdeflate_crc32(0, bytes + at + 4, std::size_t{length} + 4) != Big_endian_32(bytes + at + 8 + length))
            return result;
        const std::uint8_t* data = bytes + at + 8;
        // After the image data, libpng is lenient in ways of its own with
        // the chunks it knows and the critical ones it does not, and decides
        // such a file; ancillary chunks and IEND are read here.
        const bool critical = (bytes[at + 4] & 0x20) == 0;
        if (data_start != none && type != idat) data_done = true;
        if (data_done && type != iend && (critical || type == trns)) {
            result.outcome = Whole_png::not_taken;
            return result;
        }
        if (type == idat) {
            // libpng refuses indexed image data before the palette.
            if (image.colour_type == indexed && !image.has_palette) return result;
            if (data_start == none) data_start = data_end = at + 8;
            std::memmove(bytes + data_end, data, length);
            data_end += length;
        } else {
            if (type == iend) {
                if (length != 0 || data_start == none) return result;
                break;
            }
            Whole_png::Outcome chunk = Whole_png::decoded;
            if (type == plte || type == trns)
                chunk = type == plte ? Read_palette(data, length, image) : Read_transparency(data, length, image);
            else if (critical)
                chunk = Whole_png::damaged;  // unknown here, or IHDR again
            if (chunk != Whole_png::decoded) {
                result.outcome = chunk;
                return result;
            }
        }
        at += 12 + std::size_t{length};
    }

    // The zlib header: deflate, no preset dictionary, a window of at most
    // 32 KB. libdeflate ignores the window, and zlib refuses a distance that
    // reaches past a smaller one only when the data are longer than it; such
    // a stream is libpng's, which decides it as zlib does. Encoders shrink
    // the window to fit small images, which therefore stay here.
    const std::uint8_t* data = bytes + data_start;
    const std::size_t data_length = data_end - data_start;
    if (data_length < 2 || (data[0] & 0x0f) != 8 || (data[0] >> 4) > 7 || (data[0] * 256u + data[1]) % 31 != 0 ||
        (data[1] & 0x20) != 0)
        return result;
    if ((data[0] >> 4) < 7 && filtered > std::uint64_t{1} << ((data[0] >> 4) + 8)) {
        result.outcome = Whole_png::not_taken;
        return result;
    }

    const std::size_t stride = std::size_t{image.width} * 4;
    Pixels pixels = Allocate_pixels(static_cast<std::size_t>(buffer_bytes));
    std::uint8_t* rows = pixels.get() + buffer_bytes - filtered;
    const Whole_png::Outcome inflated =
        Inflate(data, data_length, rows, static_cast<std::size_t>(filtered));
    if (inflated != Whole_png::decoded) {
        result.outcome = inflated;
        return result;
    }
    chunks.reset();
    if (!Unfilter_rows(rows, image.row_bytes, image.height, std::max(1, image.channels * image.depth / 8)))
        return result;
    for (std::uint32_t y = 0; y < image.height; ++y)
        Expand_row(image, rows + y * (image.row_bytes + 1) + 1, pixels.get() + y * stride);
    Shrink_pixels(pixels, stride * image.height);
    result.outcome = Whole_png::decoded;
    result.image.width = image.width;
    result.image.height = image.height;
    result.image.pixels = std::move(pixels);
    return result;
}

}  // namespace

Whole_png Decode_whole_png(std::FILE* file, const std::string& name) {
    const long start = std::ftell(file);
    if (start < 0) return {};
    Whole_png result = Decode(file, name, start);
    if (result.outcome != Whole_png::decoded) {
        std::clearerr(file);
        if (std::fseek(file, start, SEEK_SET) != 0) Fail_to_read(name);
    }
    return result;
}
