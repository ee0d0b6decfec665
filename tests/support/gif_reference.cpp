/*
 * Draws the first image of a GIF with giflib and holds the result against the program's canvas or
 * refusal. Draw_with_giflib feeds giflib from memory and fills a Drawing with the pixels, how many
 * were read and how many the screen needs. Compare_with_giflib turns that into a Gif_agreement,
 * and Decode_image_checking_gif runs the program's decoder first, then the comparison. A Drawing
 * that is not decoded can still hold every visible pixel, as giflib may fail after the last of
 * them.
 */
#include "tests/support/gif_reference.h"

#include <gif_lib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "conversion/flatten.h"
#include "conversion/image_decode.h"
#include "conversion/image_limits.h"

namespace {

// Beyond these giflib's decoding, a call for each pixel, would take the
// fuzzer's time, and the canvas its memory.
constexpr std::uint64_t max_canvas_pixels = std::uint64_t{1} << 24;
constexpr std::uint64_t max_image_pixels = std::uint64_t{1} << 25;

// What giflib reads from, reached through its UserData. The bytes are borrowed and must outlive
// the reading; `at` is also the file offset from which Draw_with_giflib looks ahead.
struct Memory_reading {
    const std::vector<std::uint8_t>* bytes = nullptr;
    size_t at = 0;
};

int Read_memory(GifFileType* gif, GifByteType* data, int length) {
    auto* reading = static_cast<Memory_reading*>(gif->UserData);
    // `at` never passes the size, so the subtraction cannot wrap. At the end of the bytes the
    // count falls short of the length asked for, which giflib takes as a failed read.
    const size_t count = std::min(static_cast<size_t>(std::max(length, 0)), reading->bytes->size() - reading->at);
    std::memcpy(data, reading->bytes->data() + reading->at, count);
    reading->at += count;
    return static_cast<int>(count);
}

struct Gif_close {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};

// giflib's drawing of the first image.
struct Drawing {
    bool decoded = false;
    bool too_large = false;
    std::string refusal;
    int code_size = -1;  // -1 if the file ends before it
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // packed; white where giflib drew nothing
    std::uint64_t pixels_read = 0;  // of the image, in the file's order
    // The pixels the program decodes: in the file's order, up to the last
    // on the screen.
    std::uint64_t pixels_needed = std::numeric_limits<std::uint64_t>::max();
};

// The row of the image that is the `n`th in the file.
std::uint32_t Row_of(std::uint32_t n, std::uint32_t height, bool interlaced) {
    if (!interlaced) return n;
    static const std::uint32_t first_rows[] = {0, 4, 2, 1};
    static const std::uint32_t row_steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
        // Rounds up, and gives 0 where the image ends above the pass's first row. With a height of
        // 10 the passes hold 2, 1, 2 and 5 rows, so n = 4 is reduced to 2, then to 1, and gives
        // row 2 + 1 * 4 = 6 in the third pass.
        const std::uint32_t rows =
            height > first_rows[pass] ? (height - first_rows[pass] + row_steps[pass] - 1) / row_steps[pass] : 0;
        if (n < rows) return first_rows[pass] + n * row_steps[pass];
        n -= rows;
    }
    // Reached only when n is not below the height.
    return height;
}

Drawing Draw_with_giflib(const std::vector<std::uint8_t>& bytes) {
    Drawing drawing;
    Memory_reading reading{&bytes, 0};
    int error = 0;
    const std::unique_ptr<GifFileType, Gif_close> gif(DGifOpen(&reading, Read_memory, &error));
    // Returns a copy of the drawing as it stands, so a failure midway keeps the pixels drawn and
    // counted so far. When DGifOpen fails there is no gif to ask, and the code is in `error`.
    const auto refuse = [&](const char* where) {
        const char* words = GifErrorString(gif ? gif->Error : error);  // null for codes it does not know
        drawing.refusal = std::string(where) + ": " + (words != nullptr ? words : "no error code");
        return drawing;
    };
    if (gif == nullptr) return refuse("DGifOpen");

    // No index equals -1, so nothing is transparent until an extension says so.
    int transparent = -1;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return refuse("DGifGetRecordType");
        if (type == TERMINATE_RECORD_TYPE) {
            drawing.refusal = "no image";
            return drawing;
        }
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        int code = 0;
        // giflib puts a block's length in block[0] and its data after it, so block[1] holds the
        // flags and block[4] the transparent index. A later control extension without the flag
        // sets the index back to -1.
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) return refuse("DGifGetExtension");
        // The last graphic control extension of 4 bytes before the image.
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] == 4)
            transparent = (block[1] & 1) ? block[4] : -1;
        // The remaining sub-blocks must be read before the next record type can be.
        while (block != nullptr)
            if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) return refuse("DGifGetExtensionNext");
    }
    // The code size, where the program reads it, as giflib refuses some
    // before it gives the descriptor.
    if (reading.at + 9 < bytes.size()) {
        // giflib has just read the byte that announces the image, so `at` is the start of the
        // 9-byte descriptor, whose last byte is the flags.
        const std::uint8_t flags = bytes[reading.at + 8];
        // A local colour table, if flagged, lies between the descriptor and the code size. Flags
        // of 0x81 mean 3 << 2 = 12 bytes, which puts the code size at offset 9 + 12 = 21.
        const size_t at = reading.at + 9 + ((flags & 0x80) ? size_t{3} << ((flags & 7) + 1) : 0);
        if (at < bytes.size()) drawing.code_size = bytes[at];
    }
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return refuse("DGifGetImageDesc");
    const GifImageDesc& image = gif->Image;
    const auto left = static_cast<std::uint32_t>(image.Left), top = static_cast<std::uint32_t>(image.Top);
    const auto image_width = static_cast<std::uint32_t>(image.Width);
    const auto image_height = static_cast<std::uint32_t>(image.Height);
    // A screen side of 0 is replaced by the far edge of the image: left 10 and width 20 give 30.
    drawing.width = gif->SWidth > 0 ? static_cast<std::uint32_t>(gif->SWidth) : left + image_width;
    drawing.height = gif->SHeight > 0 ? static_cast<std::uint32_t>(gif->SHeight) : top + image_height;
    if (drawing.width == 0 || drawing.height == 0) {
        drawing.refusal = "a screen of no pixels";  // which no JPEG can hold
        return drawing;
    }
    if (std::uint64_t{drawing.width} * drawing.height > max_canvas_pixels ||
        std::uint64_t{image_width} * image_height > max_image_pixels) {
        // Leaves before the canvas is allocated.
        drawing.too_large = true;
        return drawing;
    }
    drawing.rgb.assign(size_t{drawing.width} * drawing.height * 3, 255);

    // The image's own table comes before the screen's; it is null if the file has neither.
    const ColorMapObject* table = image.ColorMap != nullptr ? image.ColorMap : gif->SColorMap;
    // The part of the image on the screen. Testing `left` first keeps the unsigned subtraction
    // from wrapping. On a screen 100 wide, an image 30 wide at left 90 shows 10 columns.
    const std::uint32_t visible_width = left < drawing.width ? std::min(image_width, drawing.width - left) : 0;
    const std::uint32_t visible_height = top < drawing.height ? std::min(image_height, drawing.height - top) : 0;
    // Until here the count stood at its maximum, so any earlier refusal counts as coming too soon.
    // The last visible row in the file's order sets the final value: for an image 10 wide, not
    // interlaced, that shows 6 columns and 3 rows, it is 2 * 10 + 6 = 26.
    drawing.pixels_needed = 0;
    if (visible_width > 0)
        for (std::uint32_t n = 0; n < image_height; ++n)
            if (Row_of(n, image_height, image.Interlace) < visible_height)
                drawing.pixels_needed = std::uint64_t{n} * image_width + visible_width;

    GifByteType* block = nullptr;
    if (image_width == 0 || image_height == 0) {
        // No pixels to ask giflib for; its blocks are read all the same.
        int code_size = 0;
        if (DGifGetCode(gif.get(), &code_size, &block) == GIF_ERROR) return refuse("DGifGetCode");
        while (block != nullptr)
            if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) return refuse("DGifGetCodeNext");
        drawing.decoded = true;
        return drawing;
    }
    // A line of one pixel at a time, so that where giflib fails is known to
    // the pixel.
    for (std::uint32_t n = 0; n < image_height; ++n) {
        const std::uint32_t y = Row_of(n, image_height, image.Interlace);
        for (std::uint32_t x = 0; x < image_width; ++x) {
            GifPixelType index = 0;
            if (DGifGetLine(gif.get(), &index, 1) == GIF_ERROR) return refuse("DGifGetLine");
            // Counted before the clipping below, because pixels_needed includes the hidden pixels
            // that come earlier in the file.
            ++drawing.pixels_read;
            if (x >= visible_width || y >= visible_height) continue;
            std::uint8_t* out = drawing.rgb.data() + ((size_t{top} + y) * drawing.width + left + x) * 3;
            if (index == transparent) continue;  // white, as the canvas is
            // Black stands for an index beyond the table, and for every index when there is no
            // table.
            if (table == nullptr || index >= table->ColorCount) {
                std::memset(out, 0, 3);
            } else {
                out[0] = table->Colors[index].Red;
                out[1] = table->Colors[index].Green;
                out[2] = table->Colors[index].Blue;
            }
        }
    }
    drawing.decoded = true;
    return drawing;
}

bool Same_pixels(const Canvas& bg, const Drawing& drawing) {
    // Must come first: the loop finds its place in the drawing by the canvas's sizes.
    if (bg.width != drawing.width || bg.height != drawing.height) return false;
    for (std::uint32_t y = 0; y < bg.height; ++y)
        for (std::uint32_t x = 0; x < bg.width; ++x)
            if (std::memcmp(bg.Row(y) + size_t{x} * static_cast<unsigned>(bg.pixel_bytes),
                            drawing.rgb.data() + (size_t{y} * bg.width + x) * 3, 3) != 0)
                return false;
    return true;
}

// True if the program refuses a canvas of that size, whatever it holds.
bool Refused_for_its_size(std::uint32_t width, std::uint32_t height) {
    try {
        Check_image_size("", width, height, 0, 3);
    } catch (const Conversion_failure&) {
        return true;
    }
    return false;
}

bool Is_gif(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= 6 &&
           (std::memcmp(bytes.data(), "GIF87a", 6) == 0 || std::memcmp(bytes.data(), "GIF89a", 6) == 0);
}

}  // namespace

Gif_comparison Compare_with_giflib(const std::vector<std::uint8_t>& bytes, const Canvas* program,
                                   const std::string& program_refusal) {
    const Drawing giflib = Draw_with_giflib(bytes);
    const auto differ = [](std::string what) { return Gif_comparison{Gif_agreement::differ, std::move(what)}; };
    const std::string program_words =
        program != nullptr ? "the program decodes it" : "the program refuses it (" + program_refusal + ")";
    const std::string giflib_words =
        giflib.decoded ? "giflib decodes it" : "giflib refuses it (" + giflib.refusal + ")";
    // A code size of -1, from a file that ends early, is not excluded here, so such a file is
    // still compared.
    if (giflib.too_large || giflib.code_size == 0 || giflib.code_size > 8) return {Gif_agreement::not_compared, ""};
    if (program == nullptr && giflib.decoded && Refused_for_its_size(giflib.width, giflib.height))
        return {Gif_agreement::not_compared, ""};
    // Tied to the wording of the decoder's message: if that changes, these files are reported as
    // differing.
    if (program == nullptr && giflib.decoded && program_refusal.ends_with("(corrupt compressed image data)"))
        return {Gif_agreement::code_beyond_the_table, ""};
    if (program == nullptr)
        return giflib.decoded ? differ(program_words + ", " + giflib_words)
                              : Gif_comparison{Gif_agreement::both_refuse, ""};
    // A refusal by giflib matters only before the last visible pixel. With 26 needed, failing
    // after 25 is a difference; failing after 26 goes on to the comparison of pixels.
    if (!giflib.decoded && giflib.pixels_read < giflib.pixels_needed)
        return differ(program_words + ", " + giflib_words + " after " + std::to_string(giflib.pixels_read) +
                      " pixels of the " + std::to_string(giflib.pixels_needed) + " on the screen");
    if (!Same_pixels(*program, giflib)) return differ("the canvases differ");
    return {giflib.decoded ? Gif_agreement::same_canvas : Gif_agreement::damage_past_the_screen, ""};
}

Canvas Decode_image_checking_gif(std::FILE* input, const std::vector<std::uint8_t>& bytes) {
    if (!Is_gif(bytes)) return Decode_image(input, "input");
    Canvas bg;
    std::string refusal;
    bool refused = false;
    try {
        // Only a Conversion_failure counts as a refusal; any other exception leaves at once, with
        // no comparison made.
        bg = Decode_image(input, "input");
    } catch (const Conversion_failure& failure) {
        refused = true;
        refusal = failure.what();
    }
    const Gif_comparison comparison = Compare_with_giflib(bytes, refused ? nullptr : &bg, refusal);
    if (comparison.agreement == Gif_agreement::differ) {
        std::fprintf(stderr, "the two GIF decoders differ: %s\n", comparison.difference.c_str());
        // Ends the process instead of throwing, so that a caller that catches refusals cannot take
        // a disagreement for one.
        std::abort();
    }
    // Thrown again with the same message once the decoders agree, so the caller sees the refusal
    // as from Decode_image itself.
    if (refused) throw Conversion_failure(refusal);
    return bg;
}
