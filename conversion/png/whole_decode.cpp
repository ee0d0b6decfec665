#include "conversion/png/whole_decode.h"

#include <libdeflate.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "conversion/flatten.h"
#include "conversion/image_limits.h"
#include "conversion/png/chunks.h"
#include "conversion/png/inflate.h"
#include "conversion/png/interlace.h"
#include "conversion/png/rows.h"
#include "conversion/png/unfilter.h"
#include "platform/platform.h"

namespace {

// Rows are unfiltered and converted in strips of about this many bytes, so
// that a row is still in cache when it is converted.
constexpr std::size_t strip_bytes = 1 << 16;

[[noreturn]] void Fail_to_read(const std::string& name) {
    throw Conversion_failure(name + ": cannot read: " + platform::Error_text(errno));
}

Whole_png::Outcome Outcome_of(Chunk_verdict verdict) {
    switch (verdict) {
        case Chunk_verdict::read: return Whole_png::decoded;
        case Chunk_verdict::not_taken: return Whole_png::not_taken;
        default: return Whole_png::damaged;
    }
}

// The chunks after IHDR, read whole into `bytes`, with the image data moved
// together at the first IDAT chunk's place: `data_start` to `data_end`.
// Returns `decoded` once IEND is read.
Whole_png::Outcome Read_chunks(std::uint8_t* bytes, std::size_t rest, Png_image& image, std::size_t& data_start,
                               std::size_t& data_end) {
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    data_start = data_end = none;
    bool data_done = false;
    for (std::size_t at = 0;;) {
        if (rest - at < 12) return Whole_png::damaged;
        const std::uint32_t length = Big_endian_32(bytes + at);
        const std::uint32_t type = Big_endian_32(bytes + at + 4);
        if (length > max_chunk_length || length > rest - at - 12 || !Valid_chunk_name(bytes + at + 4) ||
            libdeflate_crc32(0, bytes + at + 4, std::size_t{length} + 4) != Big_endian_32(bytes + at + 8 + length))
            return Whole_png::damaged;
        const std::uint8_t* data = bytes + at + 8;
        // After the image data, libpng is lenient in ways of its own with
        // the chunks it knows and the critical ones it does not, and decides
        // such a file; ancillary chunks and IEND are read here.
        const bool critical = (bytes[at + 4] & 0x20) == 0;
        if (data_start != none && type != idat) data_done = true;
        if (data_done && type != iend && (critical || type == trns)) return Whole_png::not_taken;
        if (type == idat) {
            // libpng refuses indexed image data before the palette.
            if (image.colour_type == indexed && !image.has_palette) return Whole_png::damaged;
            if (data_start == none) data_start = data_end = at + 8;
            std::memmove(bytes + data_end, data, length);
            data_end += length;
        } else if (type == iend) {
            return length != 0 || data_start == none ? Whole_png::damaged : Whole_png::decoded;
        } else {
            Chunk_verdict verdict = Chunk_verdict::read;
            if (type == plte)
                verdict = Read_palette(data, length, image);
            else if (type == trns)
                verdict = Read_transparency(data, length, image);
            else if (critical)
                verdict = Chunk_verdict::damaged;  // unknown here, or IHDR again
            if (verdict != Chunk_verdict::read) return Outcome_of(verdict);
        }
        at += 12 + std::size_t{length};
    }
}

// Unfilters `height` inflated rows at `rows` strip by strip, handing each to
// `row_done` (its number and its first sample) once the next row, whose
// prior it is, has been unfiltered: `row_done` may then change it.
template <typename Row_done>
bool Unfilter_in_strips(const Png_image& image, std::uint8_t* rows, std::size_t row_bytes, std::uint32_t height,
                        Row_done row_done) {
    const std::size_t stride = row_bytes + 1;
    const int pixel_bytes = std::max(1, image.channels * image.depth / 8);
    const auto strip = static_cast<std::uint32_t>(std::max<std::size_t>(1, strip_bytes / stride));
    std::uint32_t done = 0;
    for (std::uint32_t y = 0; y < height;) {
        const std::uint32_t end = height - y > strip ? y + strip : height;
        if (!Unfilter_rows(rows, row_bytes, y, end, pixel_bytes)) return false;
        for (const std::uint32_t ready = end == height ? end : end - 1; done < ready; ++done)
            row_done(done, rows + done * stride + 1);
        y = end;
    }
    return true;
}

// Makes each row into the canvas row at `canvas`, `canvas_stride` apart.
bool Unfilter_and_convert(const Png_image& image, const Row_conversion& conversion, std::uint8_t* rows,
                          std::uint8_t* canvas, std::size_t canvas_stride) {
    if (conversion.changes_nothing)
        return Unfilter_in_strips(image, rows, image.row_bytes, image.height, [](std::uint32_t, std::uint8_t*) {});
    return Unfilter_in_strips(image, rows, image.row_bytes, image.height, [&](std::uint32_t y, std::uint8_t* row) {
        Convert_row(image, conversion, row, canvas + y * canvas_stride, image.width);
    });
}

// Unfilters and converts each pass of an interlaced image, its rows at
// `rows` one pass after another, and puts its pixels in their places in
// `canvas`, packed RGB, which lies before the passes.
bool Unfilter_and_gather(const Png_image& image, const Row_conversion& conversion, std::uint8_t* rows,
                         std::uint8_t* canvas) {
    const std::size_t canvas_stride = std::size_t{image.width} * 3;
    // A pass's converted row where its canvas pixels are longer than its own.
    std::vector<std::uint8_t> expanded(conversion.in_place ? 0 : canvas_stride);
    const std::size_t converted_bytes = conversion.in_place ? static_cast<unsigned>(conversion.pixel_bytes) : 3;
    for (const Pass& pass : Adam7_passes(image.width, image.height)) {
        if (pass.width == 0) continue;
        const std::size_t row_bytes = Row_bytes(image, pass.width);
        const bool whole = Unfilter_in_strips(image, rows, row_bytes, pass.height, [&](std::uint32_t y, std::uint8_t* row) {
            std::uint8_t* converted = conversion.in_place ? row : expanded.data();
            Convert_row(image, conversion, row, converted, pass.width);
            std::uint8_t* out = canvas + (pass.y0 + std::size_t{y} * pass.dy) * canvas_stride + std::size_t{pass.x0} * 3;
            for (std::uint32_t x = 0; x < pass.width; ++x)
                std::memcpy(out + std::size_t{x} * pass.dx * 3, converted + x * converted_bytes, 3);
        });
        if (!whole) return false;
        rows += pass.height * (row_bytes + 1);
    }
    return true;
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

    std::uint8_t header[ihdr_chunk_bytes];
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
    if (!Read_ihdr(header, image)) return result;
    result.outcome = Whole_png::not_taken;
    // The sizes libpng refuses are its, in the words it has for them.
    const std::uint64_t memory_limit = Raster_memory_limit();
    if (!Image_size_problem(image.width, image.height, memory_limit, std::numeric_limits<std::size_t>::max())
             .empty())
        return result;
    const std::uint64_t filtered = Filtered_bytes(image);
    // The rest of the file holds the image data. More than any encoder
    // writes for these rows (deflate's stored blocks grow them by a little)
    // is left to libpng, which stops inflating soon after the last row, so
    // a small file that inflates to gigabytes never allocates more than the
    // file.
    const std::uint64_t rest = static_cast<std::uint64_t>(end - start) - sizeof header;
    if (rest > 2 * filtered + (1 << 16)) return result;
    // The rows inflate into one buffer that the canvas is then made in. Where
    // a canvas row can be longer than its row, the canvas is packed at the
    // buffer's start and the rows inflate into its end; an interlaced
    // image's canvas lies wholly before its passes.
    const std::uint64_t pixel_count = std::uint64_t{image.width} * image.height;
    const bool packed = image.interlaced || !Plan_row_conversion(image).in_place;
    const std::uint64_t canvas_bytes = 3 * pixel_count;
    const std::uint64_t buffer_bytes = image.interlaced ? canvas_bytes + filtered
                                       : packed         ? std::max(canvas_bytes, filtered)
                                                        : filtered;
    // The file and that buffer are held together while inflating; where
    // they would not fit the memory the conversion may have, or the buffer
    // would be too large a block for this program, libpng streams the file.
    // So does an interlaced image of 8-bit samples whose canvas and passes
    // would take more than libpng's 4 bytes a pixel by much.
    if (rest + buffer_bytes > memory_limit || buffer_bytes > std::numeric_limits<std::size_t>::max() / 2 ||
        (image.interlaced && image.depth <= 8 && buffer_bytes > 5 * pixel_count + (40 << 20)))
        return result;

    Pixels chunks = Allocate_pixels(std::max<std::size_t>(static_cast<std::size_t>(rest), 1));
    std::uint8_t* bytes = chunks.get();
    if (std::fread(bytes, 1, static_cast<std::size_t>(rest), file) != rest) {
        if (std::ferror(file)) Fail_to_read(name);
        result.outcome = Whole_png::damaged;
        return result;
    }
    std::size_t data_start = 0, data_end = 0;
    result.outcome = Read_chunks(bytes, static_cast<std::size_t>(rest), image, data_start, data_end);
    if (result.outcome != Whole_png::decoded) return result;
    const std::uint8_t* data = bytes + data_start;
    const std::size_t data_length = data_end - data_start;
    result.outcome = Outcome_of(Check_zlib_header(data, data_length, filtered));
    if (result.outcome != Whole_png::decoded) return result;

    // The palette and key are known only now.
    const Row_conversion conversion = Plan_row_conversion(image);
    Pixels pixels = Allocate_pixels(static_cast<std::size_t>(buffer_bytes));
    std::uint8_t* rows = pixels.get() + (buffer_bytes - filtered);
    switch (Inflate_image_data(data, data_length, rows, static_cast<std::size_t>(filtered))) {
        case Inflate_result::done: break;
        case Inflate_result::checksum_wrong: result.outcome = Whole_png::checksum_wrong; return result;
        default: result.outcome = Whole_png::not_taken; return result;
    }
    chunks.reset();
    const std::size_t canvas_stride = packed ? std::size_t{image.width} * 3 : image.row_bytes + 1;
    std::uint8_t* canvas = packed ? pixels.get() : rows + 1;
    const bool whole = image.interlaced ? Unfilter_and_gather(image, conversion, rows, canvas)
                                        : Unfilter_and_convert(image, conversion, rows, canvas, canvas_stride);
    if (!whole) {
        result.outcome = Whole_png::damaged;
        return result;
    }
    if (packed) Shrink_pixels(pixels, canvas_stride * image.height);
    result.outcome = Whole_png::decoded;
    result.bg.width = image.width;
    result.bg.height = image.height;
    result.bg.pixels = std::move(pixels);
    result.bg.first = packed ? 0 : 1;
    result.bg.stride = canvas_stride;
    result.bg.pixel_bytes = packed ? 3 : conversion.pixel_bytes;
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
