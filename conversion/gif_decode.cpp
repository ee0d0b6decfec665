#include "conversion/gif_decode.h"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "conversion/flatten.h"
#include "conversion/image_limits.h"
#include "platform/platform.h"

namespace {

struct Gif_reading {
    std::FILE* file = nullptr;
    bool ended = false;  // the file ended before giflib had what it asked for
    bool read_error = false;
    int read_errno = 0;
};

int Read_gif_bytes(GifFileType* gif, GifByteType* data, int length) {
    auto* reading = static_cast<Gif_reading*>(gif->UserData);
    const size_t wanted = static_cast<size_t>(std::max(length, 0));
    const size_t got = std::fread(data, 1, wanted, reading->file);
    if (got < wanted) {
        if (std::ferror(reading->file)) {
            reading->read_error = true;
            reading->read_errno = errno;
        } else {
            reading->ended = true;
        }
    }
    return static_cast<int>(got);
}

struct Gif_close {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using Gif_file = std::unique_ptr<GifFileType, Gif_close>;

// giflib's error codes, in the user's words.
[[noreturn]] void Fail(const Gif_reading& reading, int error, const std::string& name) {
    if (reading.read_error)
        throw Conversion_failure(name + ": cannot read: " + platform::Error_text(reading.read_errno));
    std::string what;
    if (reading.ended) {
        what = "the file ends too early";
    } else {
        switch (error) {
            case D_GIF_ERR_NOT_ENOUGH_MEM:
                throw std::bad_alloc();
            case D_GIF_ERR_WRONG_RECORD:
                what = "a block of unknown type";
                break;
            case D_GIF_ERR_IMAGE_DEFECT:
                what = "corrupt compressed image data";
                break;
            case D_GIF_ERR_EOF_TOO_SOON:
                what = "the compressed image data ends before its last pixel";
                break;
            case D_GIF_ERR_READ_FAILED:  // giflib's code for a bad LZW code size too
                what = "an invalid code size";
                break;
            default:
                what = "unreadable image data";
        }
    }
    throw Conversion_failure(name + ": damaged GIF image (" + what + ")");
}

// Reads an image's compressed data without decoding it.
void Skip_image_data(GifFileType* gif, const Gif_reading& reading, const std::string& name) {
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif, &code_size, &block) == GIF_ERROR) Fail(reading, gif->Error, name);
    while (block != nullptr)
        if (DGifGetCodeNext(gif, &block) == GIF_ERROR) Fail(reading, gif->Error, name);
}

// Decodes the image whose descriptor giflib has just read and draws it on
// `bg`, the screen, which is white everywhere to begin with.
void Draw_image(GifFileType* gif, int transparent_index, Canvas& bg, const Gif_reading& reading,
                const std::string& name) {
    const GifImageDesc& descriptor = gif->Image;
    if (descriptor.Width <= 0 || descriptor.Height <= 0) {
        Skip_image_data(gif, reading, name);
        return;
    }
    // The local colour table comes before the global one. An index beyond
    // the table is black, opaque, as no table defines it. The transparent
    // index is white, as it is over white.
    const ColorMapObject* table = descriptor.ColorMap != nullptr ? descriptor.ColorMap : gif->SColorMap;
    const int colours = table != nullptr ? table->ColorCount : 0;
    std::uint8_t rgb[256][3];
    for (int i = 0; i < 256; ++i) {
        const GifColorType colour = i == transparent_index ? GifColorType{255, 255, 255}
                                    : i < colours          ? table->Colors[i]
                                                           : GifColorType{0, 0, 0};
        rgb[i][0] = colour.Red;
        rgb[i][1] = colour.Green;
        rgb[i][2] = colour.Blue;
    }

    const auto width = static_cast<std::uint32_t>(descriptor.Width);
    const auto height = static_cast<std::uint32_t>(descriptor.Height);
    const auto left = static_cast<std::uint32_t>(descriptor.Left);
    const auto top = static_cast<std::uint32_t>(descriptor.Top);
    const std::uint32_t visible = left < bg.width ? std::min(width, bg.width - left) : 0;
    std::vector<GifPixelType> row(width);
    // An interlaced image stores every eighth row from row 0, then every
    // eighth from row 4, every fourth from row 2, every second from row 1.
    static const std::uint32_t first_rows[] = {0, 4, 2, 1};
    static const std::uint32_t row_steps[] = {8, 8, 4, 2};
    const int passes = descriptor.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        const std::uint32_t step = descriptor.Interlace ? row_steps[pass] : 1;
        for (std::uint32_t y = descriptor.Interlace ? first_rows[pass] : 0; y < height; y += step) {
            if (DGifGetLine(gif, row.data(), static_cast<int>(width)) == GIF_ERROR) Fail(reading, gif->Error, name);
            if (top + y >= bg.height) continue;
            std::uint8_t* out = bg.Row(top + y) + size_t{left} * 3;
            for (std::uint32_t x = 0; x < visible; ++x) std::memcpy(out + 3 * size_t{x}, rgb[row[x]], 3);
        }
    }
}

}  // namespace

Canvas Decode_gif(std::FILE* file, const std::string& name) {
    if (std::fseek(file, 0, SEEK_SET) != 0)
        throw Conversion_failure(name + ": cannot read the file again from its start");
    Gif_reading reading;
    reading.file = file;
    int error = 0;
    const Gif_file gif(DGifOpen(&reading, Read_gif_bytes, &error));
    if (gif == nullptr) Fail(reading, error, name);

    const auto width = static_cast<std::uint32_t>(gif->SWidth);
    const auto height = static_cast<std::uint32_t>(gif->SHeight);
    Check_image_size(name, width, height, 0, 3);
    const size_t bytes = size_t{width} * height * 3;
    Canvas bg = Packed_canvas(width, height, Allocate_pixels(bytes), 3);
    std::memset(bg.pixels.get(), 255, bytes);

    // Each block in turn up to the trailer, so that a file that ends early or
    // holds garbage is refused as a PNG would be, even after its first image.
    int transparent_index = NO_TRANSPARENT_COLOR;
    bool drawn = false;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) Fail(reading, gif->Error, name);
        if (type == TERMINATE_RECORD_TYPE) break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) Fail(reading, gif->Error, name);
            // A graphic control extension applies to the image after it.
            GraphicsControlBlock control;
            if (!drawn && code == GRAPHICS_EXT_FUNC_CODE && block != nullptr &&
                DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
                transparent_index = control.TransparentColor;
            while (block != nullptr)
                if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) Fail(reading, gif->Error, name);
            continue;
        }
        if (DGifGetImageHeader(gif.get()) == GIF_ERROR) Fail(reading, gif->Error, name);
        if (drawn) {
            Skip_image_data(gif.get(), reading, name);
        } else {
            Draw_image(gif.get(), transparent_index, bg, reading, name);
            drawn = true;
        }
    }
    if (!drawn) throw Conversion_failure(name + ": damaged GIF image (it holds no image)");
    return bg;
}
