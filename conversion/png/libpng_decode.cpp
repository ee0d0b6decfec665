#include "conversion/png/decode.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/image_limits.h"
#include "conversion/png/chunks.h"
#include "conversion/png/whole_decode.h"
#include "platform/platform.h"

namespace {

// Once the last row is decoded, a valid image's compressed data ends within
// a few bytes. libpng inflates whatever follows, so that a 4 MB file could
// keep it busy with gigabytes of extra pixels before it reports them; past
// this many bytes of image data after the rows, the file is refused at once.
constexpr std::uint64_t max_image_data_after_rows = 1 << 16;


// Everything libpng's callbacks need, kept outside the frames that setjmp
// returns to, so no local variable's value is in doubt after a longjmp.
struct Png_reading {
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::FILE* file = nullptr;
    char message[200] = "";
    bool out_of_memory = false;
    bool read_error = false;
    int read_errno = 0;
    std::uint64_t image_data_after_rows = 0;
    // The start of the file after the signature, read ahead of libpng,
    // which then reads these bytes first.
    png_byte ahead[ihdr_chunk_bytes] = {};
    size_t ahead_length = 0;
    size_t ahead_given = 0;

    ~Png_reading() { png_destroy_read_struct(&png, &info, nullptr); }
};

void On_png_error(png_structp png, png_const_charp message) {
    auto* reading = static_cast<Png_reading*>(png_get_error_ptr(png));
    std::snprintf(reading->message, sizeof reading->message, "%s", message);
    png_longjmp(png, 1);
}

void On_png_warning(png_structp, png_const_charp) {}

// True once libpng has decoded the last row (of the last pass, if interlaced),
// which it follows by inflating the rest of the image data.
bool Rows_done(png_structp png, png_infop info) {
    return png_get_current_pass_number(png) >= 7 ||
           png_get_current_row_number(png) >= png_get_image_height(png, info);
}

void Read_png_bytes(png_structp png, png_bytep data, size_t length) {
    auto* reading = static_cast<Png_reading*>(png_get_io_ptr(png));
    const size_t from_ahead = std::min(length, reading->ahead_length - reading->ahead_given);
    std::memcpy(data, reading->ahead + reading->ahead_given, from_ahead);
    reading->ahead_given += from_ahead;
    data += from_ahead;
    length -= from_ahead;
    if (length == 0) return;
    if (png_get_io_chunk_type(png) == idat &&
        (png_get_io_state(png) & PNG_IO_MASK_LOC) == PNG_IO_CHUNK_DATA && Rows_done(png, reading->info)) {
        reading->image_data_after_rows += length;
        if (reading->image_data_after_rows > max_image_data_after_rows)
            png_error(png, "too much image data");
    }
    if (std::fread(data, 1, length, reading->file) == length) return;
    if (std::ferror(reading->file)) {
        reading->read_error = true;
        reading->read_errno = errno;
        png_error(png, "read error");
    }
    png_error(png, "the file ends too early");
}

png_voidp Allocate(png_structp png, png_alloc_size_t size) {
    void* memory = std::malloc(size);
    if (memory == nullptr) static_cast<Png_reading*>(png_get_mem_ptr(png))->out_of_memory = true;
    return memory;
}

void Release(png_structp, png_voidp memory) { std::free(memory); }

// libpng refuses a header whose rows could not be addressed (2^31 - 1 pixels
// wide, on a 32-bit build) before its size could be checked here, and calls
// it invalid; so the size in a well-formed IHDR chunk is checked first, in
// the same words on every build. A malformed one is left to libpng.
void Check_header_size(Png_reading& reading, const std::string& name) {
    reading.ahead_length = std::fread(reading.ahead, 1, ihdr_chunk_bytes, reading.file);
    std::uint32_t width = 0, height = 0;
    if (reading.ahead_length == ihdr_chunk_bytes && Read_ihdr_size(reading.ahead, width, height))
        Check_image_size(name, width, height);
}

// The functions that call setjmp hold no object that needs destruction, so
// libpng's longjmp out of an error skips nothing. Each returns false if
// libpng reported an error.

// Reads the chunks up to the first IDAT.
bool Read_header(Png_reading& reading) {
    if (setjmp(png_jmpbuf(reading.png))) return false;
    png_structp png = reading.png;
    png_set_sig_bytes(png, 8);
    // Nothing is done with ancillary chunks but tRNS, so libpng skips them
    // unparsed; their CRCs are still checked.
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // Benign errors are still damage: a file libpng would quietly repair is
    // refused rather than converted into something the user did not have.
    png_set_benign_errors(png, 0);
    // So is a CRC error in an ancillary chunk, which libpng would skip.
    png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
    // libpng's own limits are far above ours and Check_image_size explains
    // a refusal better, so libpng is told to accept any size.
    png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    // Nor is a long chunk damage. Skipped chunks are read in small pieces and
    // image data streamed, so no chunk is held whole, and too much image data
    // is caught after the rows (max_image_data_after_rows); libpng's cap of
    // 8 MB a chunk would refuse only files that the whole-buffer decoder
    // converts.
    png_set_chunk_malloc_max(png, PNG_UINT_31_MAX);
    png_read_info(png, reading.info);
    return true;
}

// Sets up the transforms to 8-bit RGBA; libpng allocates its row buffers here.
bool Set_transforms(Png_reading& reading) {
    if (setjmp(png_jmpbuf(reading.png))) return false;
    png_structp png = reading.png;
    png_infop info = reading.info;
    const int colour_type = png_get_color_type(png, info);
    const bool has_key = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour_type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png);
    // libpng matches the key at the image's own depth, before any reduction.
    if (has_key) png_set_tRNS_to_alpha(png);
    png_set_scale_16(png);
    if ((colour_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
    if ((colour_type & PNG_COLOR_MASK_ALPHA) == 0 && !has_key)
        png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    return true;
}

// Reads every row, flattened onto white, then the rest of the file up to
// IEND. A row of a non-interlaced image is flattened as soon as it is read,
// while it is in cache; an interlaced image's rows are whole only at the end.
bool Read_rows(Png_reading& reading, png_bytep* rows, std::uint32_t width, std::uint32_t height) {
    if (setjmp(png_jmpbuf(reading.png))) return false;
    if (png_get_interlace_type(reading.png, reading.info) == PNG_INTERLACE_NONE) {
        for (std::uint32_t y = 0; y < height; ++y) {
            png_read_row(reading.png, rows[y], nullptr);
            Flatten_rgba_pixels(rows[y], width);
        }
    } else {
        png_read_image(reading.png, rows);
        for (std::uint32_t y = 0; y < height; ++y) Flatten_rgba_pixels(rows[y], width);
    }
    png_read_end(reading.png, nullptr);
    return true;
}

[[noreturn]] void Fail(const Png_reading& reading, const std::string& name) {
    if (reading.out_of_memory) throw std::bad_alloc();
    if (reading.read_error)
        throw Conversion_failure(name + ": cannot read: " + platform::Error_text(reading.read_errno));
    throw Conversion_failure(name + ": damaged PNG image (" + reading.message + ")");
}

}  // namespace

Canvas Decode_png_with_libpng(std::FILE* file, const std::string& name) {
    Png_reading reading;
    reading.file = file;
    reading.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &reading, On_png_error,
                                           On_png_warning, &reading, Allocate, Release);
    if (reading.png != nullptr) reading.info = png_create_info_struct(reading.png);
    if (reading.info == nullptr) throw std::bad_alloc();
    png_set_read_fn(reading.png, &reading, Read_png_bytes);
    Check_header_size(reading, name);
    if (!Read_header(reading)) Fail(reading, name);

    const std::uint32_t width = png_get_image_width(reading.png, reading.info);
    const std::uint32_t height = png_get_image_height(reading.png, reading.info);
    // Again, for a file that libpng reads although IHDR is not its first chunk.
    Check_image_size(name, width, height);
    if (!Set_transforms(reading)) Fail(reading, name);
    if (png_get_rowbytes(reading.png, reading.info) != size_t{width} * 4)
        throw Conversion_failure(name + ": unsupported PNG pixel format");

    Canvas bg = Packed_canvas(width, height, Allocate_pixels(size_t{width} * height * 4), 4);
    auto rows = std::make_unique_for_overwrite<png_bytep[]>(height);
    for (std::uint32_t y = 0; y < height; ++y) rows[y] = bg.Row(y);
    if (!Read_rows(reading, rows.get(), width, height)) Fail(reading, name);
    return bg;
}

Canvas Decode_png(std::FILE* file, const std::string& name) {
    Whole_png whole = Decode_whole_png(file, name);
    if (whole.outcome == Whole_png::decoded) return std::move(whole.bg);
    // Whatever the faster decoder leaves, damaged files included, libpng
    // decodes or refuses as it always has, but for a wrong checksum, which
    // it may not have looked at.
    Canvas bg = Decode_png_with_libpng(file, name);
    if (whole.outcome == Whole_png::checksum_wrong)
        throw Conversion_failure(name + ": damaged PNG image (the image data fail their Adler-32 check)");
    return bg;
}
