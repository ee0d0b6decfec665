#include "conversion/gif/decode.h"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "conversion/bytes.h"
#include "conversion/flatten.h"
#include "conversion/gif/lzw.h"
#include "conversion/image_limits.h"
#include "platform/platform.h"

namespace {

struct Gif_reading {
    std::FILE* file = nullptr;
    bool ended = false;  // the file ended before all that was asked for
    bool read_error = false;
    int read_errno = 0;
};

size_t Read_bytes(Gif_reading& reading, std::uint8_t* data, size_t wanted) {
    const size_t got = std::fread(data, 1, wanted, reading.file);
    if (got < wanted) {
        if (std::ferror(reading.file)) {
            reading.read_error = true;
            reading.read_errno = errno;
        } else {
            reading.ended = true;
        }
    }
    return got;
}

int Read_gif_bytes(GifFileType* gif, GifByteType* data, int length) {
    auto* reading = static_cast<Gif_reading*>(gif->UserData);
    return static_cast<int>(Read_bytes(*reading, data, static_cast<size_t>(std::max(length, 0))));
}

struct Gif_close {
    void operator()(GifFileType* gif) const { DGifCloseFile(gif, nullptr); }
};
using Gif_file = std::unique_ptr<GifFileType, Gif_close>;

// giflib's error codes, in the user's words.
[[noreturn]] void Fail(const Gif_reading& reading, int error, const std::string& name) {
    if (reading.read_error)
        throw Conversion_failure(name + ": cannot read: " + platform::Error_text(reading.read_errno));
    if (reading.ended) Gif_damaged(name, "the file ends too early");
    switch (error) {
        case D_GIF_ERR_NOT_ENOUGH_MEM:
            throw std::bad_alloc();
        case D_GIF_ERR_WRONG_RECORD:
            Gif_damaged(name, "a block of unknown type");
        default:
            Gif_damaged(name, "unreadable image data");
    }
}

// giflib reads exactly the bytes it needs, with no reading ahead, so the
// file is where giflib left it and the image is read from there.
void Read_exactly(Gif_reading& reading, std::uint8_t* data, size_t count, const std::string& name) {
    if (Read_bytes(reading, data, count) < count) Fail(reading, 0, name);
}

struct Image_descriptor {
    std::uint32_t left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    std::vector<std::uint8_t> local_table;  // RGB triples
    int code_size = 0;
};

Image_descriptor Read_descriptor(Gif_reading& reading, const std::string& name) {
    std::uint8_t bytes[9];
    Read_exactly(reading, bytes, sizeof bytes, name);
    Image_descriptor image;
    image.left = Little_endian_16(bytes);
    image.top = Little_endian_16(bytes + 2);
    image.width = Little_endian_16(bytes + 4);
    image.height = Little_endian_16(bytes + 6);
    image.interlaced = (bytes[8] & 0x40) != 0;
    if (bytes[8] & 0x80) {
        image.local_table.resize(size_t{3} << ((bytes[8] & 7) + 1));
        Read_exactly(reading, image.local_table.data(), image.local_table.size(), name);
    }
    std::uint8_t code_size = 0;
    Read_exactly(reading, &code_size, 1, name);
    if (code_size < 1 || code_size > 11) Gif_damaged(name, "an invalid code size");
    image.code_size = code_size;
    return image;
}

// Decodes what of `image` lands on `bg`, the screen, which is white
// everywhere to begin with, and reads the rest of its data undecoded.
void Draw_image(const Image_descriptor& image, const ColorMapObject* global_table, int transparent_index,
                Canvas& bg, Gif_blocks& data, const std::string& name) {
    // The local colour table comes before the global one. An index beyond
    // the table is black, opaque, as no table defines it; so are indices
    // beyond 255, which only code sizes above 8 can give. The transparent
    // index is white, as it is over white.
    std::uint8_t rgb[257][3] = {};
    const size_t colours = !image.local_table.empty() ? image.local_table.size() / 3
                           : global_table != nullptr  ? static_cast<size_t>(global_table->ColorCount)
                                                      : 0;
    for (size_t i = 0; i < std::min<size_t>(colours, 256); ++i) {
        if (!image.local_table.empty()) {
            std::memcpy(rgb[i], &image.local_table[3 * i], 3);
        } else {
            rgb[i][0] = global_table->Colors[i].Red;
            rgb[i][1] = global_table->Colors[i].Green;
            rgb[i][2] = global_table->Colors[i].Blue;
        }
    }
    if (transparent_index >= 0 && transparent_index < 256) std::memset(rgb[transparent_index], 255, 3);

    const std::uint32_t visible_width = image.left < bg.width ? std::min(image.width, bg.width - image.left) : 0;
    const std::uint32_t visible_height = image.top < bg.height ? std::min(image.height, bg.height - image.top) : 0;
    if (visible_width > 0 && visible_height > 0) {
        Lzw_decoder lzw(data, image.code_size, name);
        std::vector<std::uint16_t> row(visible_width);
        // An interlaced image stores every eighth row from row 0, then every
        // eighth from row 4, every fourth from row 2, every second from row
        // 1. Rows below the screen are skipped, and decoding stops after the
        // last row on it.
        static const std::uint32_t first_rows[] = {0, 4, 2, 1};
        static const std::uint32_t row_steps[] = {8, 8, 4, 2};
        const int passes = image.interlaced ? 4 : 1;
        std::uint32_t rows_left = visible_height;
        for (int pass = 0; pass < passes && rows_left > 0; ++pass) {
            const std::uint32_t step = image.interlaced ? row_steps[pass] : 1;
            for (std::uint32_t y = image.interlaced ? first_rows[pass] : 0; y < image.height && rows_left > 0;
                 y += step) {
                if (y >= visible_height) {
                    lzw.Skip(image.width);
                    continue;
                }
                lzw.Read(row.data(), visible_width);
                std::uint8_t* out = bg.Row(image.top + y) + size_t{image.left} * 3;
                for (std::uint32_t x = 0; x < visible_width; ++x)
                    std::memcpy(out + 3 * size_t{x}, rgb[std::min<unsigned>(row[x], 256)], 3);
                if (--rows_left > 0) lzw.Skip(image.width - visible_width);
            }
        }
    }
    data.Skip_rest();
}

Canvas White_canvas(const std::string& name, std::uint32_t width, std::uint32_t height) {
    Check_image_size(name, width, height, 0, 3);
    const size_t bytes = size_t{width} * height * 3;
    Canvas bg = Packed_canvas(width, height, Allocate_pixels(bytes), 3);
    std::memset(bg.pixels.get(), 255, bytes);
    return bg;
}

}  // namespace

Canvas Decode_gif(std::FILE* file, const std::string& name) {
    Seek_to(file, name, 0);
    Gif_reading reading;
    reading.file = file;
    int error = 0;
    const Gif_file gif(DGifOpen(&reading, Read_gif_bytes, &error));
    if (gif == nullptr) Fail(reading, error, name);

    const auto screen_width = static_cast<std::uint32_t>(gif->SWidth);
    const auto screen_height = static_cast<std::uint32_t>(gif->SHeight);
    // A screen of some size is checked before anything else is read.
    if (screen_width > 0 && screen_height > 0) Check_image_size(name, screen_width, screen_height, 0, 3);

    // The blocks up to the first image. What follows that image is not read:
    // a partly downloaded animation still gives its first picture, as
    // browsers show it.
    int transparent_index = NO_TRANSPARENT_COLOR;
    for (;;) {
        GifRecordType type = UNDEFINED_RECORD_TYPE;
        if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) Fail(reading, gif->Error, name);
        if (type == TERMINATE_RECORD_TYPE) Gif_damaged(name, "it holds no image");
        if (type == IMAGE_DESC_RECORD_TYPE) break;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) Fail(reading, gif->Error, name);
        // A graphic control extension applies to the image after it.
        GraphicsControlBlock control;
        if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr &&
            DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
            transparent_index = control.TransparentColor;
        while (block != nullptr)
            if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) Fail(reading, gif->Error, name);
    }
    const Image_descriptor image = Read_descriptor(reading, name);
    // A side of the screen that is 0 is the image's extent there, as
    // browsers and Pillow take it; the image itself may then have an offset.
    Canvas bg = White_canvas(name, screen_width > 0 ? screen_width : image.left + image.width,
                             screen_height > 0 ? screen_height : image.top + image.height);
    Gif_blocks data([&](std::uint8_t* bytes, size_t count) { Read_exactly(reading, bytes, count, name); });
    Draw_image(image, gif->SColorMap, transparent_index, bg, data, name);
    return bg;
}
