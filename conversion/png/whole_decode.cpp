#include "conversion/png/whole_decode.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "conversion/bytes.h"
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
            if (pass.dx == 1 && converted_bytes == 3) {
                std::memcpy(out, converted, canvas_stride);  // the last pass holds whole rows
                return;
            }
            for (std::uint32_t x = 0; x < pass.width; ++x)
                std::memcpy(out + std::size_t{x} * pass.dx * 3, converted + x * converted_bytes, 3);
        });
        if (!whole) return false;
        rows += pass.height * (row_bytes + 1);
    }
    return true;
}

// Where the rows inflate and the canvas is made: one buffer. Where a canvas
// row can be longer than its row, the canvas is packed at the buffer's start
// and the rows inflate into its end; an interlaced image's canvas lies wholly
// before its passes. Otherwise each row becomes its canvas row where it lies.
struct Layout {
    std::uint64_t filtered = 0;  // the inflated rows
    std::uint64_t buffer_bytes = 0;
    bool packed = false;
};

// False for a file left to libpng: a size libpng refuses (in the words it
// has for it), more data than any encoder writes for the rows, or a file and
// buffer that would not fit the memory the conversion may have.
bool Plan_layout(const Png_image& image, std::uint64_t rest, Layout& layout) {
    const std::uint64_t memory_limit = Raster_memory_limit();
    constexpr std::uint64_t largest_block = std::numeric_limits<std::size_t>::max() / 2;
    if (!Image_size_problem(image.width, image.height, memory_limit, std::numeric_limits<std::size_t>::max())
             .empty())
        return false;
    layout.filtered = Filtered_bytes(image);
    // Deflate's stored blocks grow the rows by a little; more is left to
    // libpng, which stops inflating soon after the last row, so a small file
    // that inflates to gigabytes never allocates more than the file.
    if (rest > 2 * layout.filtered + (1 << 16)) return false;
    const std::uint64_t pixel_count = std::uint64_t{image.width} * image.height;
    const std::uint64_t canvas_bytes = 3 * pixel_count;
    layout.packed = image.interlaced || !Plan_row_conversion(image).in_place;
    layout.buffer_bytes = image.interlaced ? canvas_bytes + layout.filtered
                          : layout.packed  ? std::max(canvas_bytes, layout.filtered)
                                           : layout.filtered;
    // The file and the buffer are held together while inflating. An
    // interlaced image of 8-bit samples whose canvas and passes would take
    // much more than libpng's 4 bytes a pixel is libpng's too.
    return rest + layout.buffer_bytes <= memory_limit && rest <= largest_block && layout.buffer_bytes <= largest_block &&
           !(image.interlaced && image.depth <= 8 && layout.buffer_bytes > 5 * pixel_count + (40 << 20));
}

// Inflates the image data at `data` into `pixels` as `layout` says, and makes
// the canvas in it.
Whole_png::Outcome Decode_rows(Png_image& image, const Layout& layout, const std::uint8_t* data,
                               std::size_t data_length, Pixels& chunks, Canvas& bg) {
    // The palette and key are known only now.
    const Row_conversion conversion = Plan_row_conversion(image);
    Pixels pixels = Allocate_pixels(static_cast<std::size_t>(layout.buffer_bytes));
    std::uint8_t* rows = pixels.get() + (layout.buffer_bytes - layout.filtered);
    switch (Inflate_image_data(data, data_length, rows, static_cast<std::size_t>(layout.filtered))) {
        case Inflate_result::done: break;
        case Inflate_result::checksum_wrong: return Whole_png::checksum_wrong;
        default: return Whole_png::not_taken;
    }
    chunks.reset();
    const std::size_t canvas_stride = layout.packed ? std::size_t{image.width} * 3 : image.row_bytes + 1;
    std::uint8_t* canvas = layout.packed ? pixels.get() : rows + 1;
    const bool whole = image.interlaced ? Unfilter_and_gather(image, conversion, rows, canvas)
                                        : Unfilter_and_convert(image, conversion, rows, canvas, canvas_stride);
    if (!whole) return Whole_png::damaged;
    if (layout.packed) Shrink_pixels(pixels, canvas_stride * image.height);
    bg.width = image.width;
    bg.height = image.height;
    bg.pixels = std::move(pixels);
    bg.first = layout.packed ? 0 : 1;
    bg.stride = canvas_stride;
    bg.pixel_bytes = layout.packed ? 3 : conversion.pixel_bytes;
    return Whole_png::decoded;
}

Whole_png::Outcome Decode(std::FILE* file, const std::string& name, std::uint64_t start, Canvas& bg) {
    const std::uint64_t end = File_size(file, name);
    if (end < start) return Whole_png::not_taken;
    Seek_to(file, name, start);
    std::uint8_t header[ihdr_chunk_bytes];
    if (std::fread(header, 1, sizeof header, file) != sizeof header) {
        if (std::ferror(file)) Fail_to_read(name);
        return Whole_png::damaged;
    }
    // libpng skips ancillary chunks even before IHDR, and decides such a file.
    if (Big_endian_32(header + 4) != ihdr) return Whole_png::not_taken;
    Png_image image;
    if (!Read_ihdr(header, image)) return Whole_png::damaged;
    // The rest of the file holds the image data.
    const std::uint64_t rest = end - start - sizeof header;
    Layout layout;
    if (!Plan_layout(image, rest, layout)) return Whole_png::not_taken;

    Pixels chunks = Allocate_pixels(std::max<std::size_t>(static_cast<std::size_t>(rest), 1));
    std::uint8_t* bytes = chunks.get();
    if (std::fread(bytes, 1, static_cast<std::size_t>(rest), file) != rest) {
        if (std::ferror(file)) Fail_to_read(name);
        return Whole_png::damaged;
    }
    std::size_t data_start = 0, data_end = 0;
    const Whole_png::Outcome chunks_read = Read_chunks(bytes, static_cast<std::size_t>(rest), image, data_start, data_end);
    if (chunks_read != Whole_png::decoded) return chunks_read;
    const std::uint8_t* data = bytes + data_start;
    const std::size_t data_length = data_end - data_start;
    const Whole_png::Outcome header_read = Outcome_of(Check_zlib_header(data, data_length, layout.filtered));
    if (header_read != Whole_png::decoded) return header_read;
    return Decode_rows(image, layout, data, data_length, chunks, bg);
}

}  // namespace

Whole_png Decode_whole_png(std::FILE* file, const std::string& name) {
    const std::int64_t start = platform::Position(file);
    if (start < 0) return {};
    Whole_png result;
    result.outcome = Decode(file, name, static_cast<std::uint64_t>(start), result.bg);
    if (result.outcome != Whole_png::decoded) {
        std::clearerr(file);
        Seek_to(file, name, static_cast<std::uint64_t>(start));
    }
    return result;
}
