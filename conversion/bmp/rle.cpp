#include "conversion/bmp/rle.h"

#include <cstring>

#include "conversion/bytes.h"
#include "conversion/flatten.h"

namespace {

struct Stream {
    std::FILE* file;
    const std::string& name;

    // The next byte; the stream may end only with its end-of-bitmap code.
    unsigned Next() {
        const int byte = std::getc(file);
        if (byte != EOF) return static_cast<unsigned>(byte);
        if (std::ferror(file)) Fail_to_read(name);
        throw Conversion_failure(name + ": damaged BMP image (the pixel data end too early)");
    }
};

}  // namespace

void Decode_rle(std::FILE* file, const std::string& name, std::uint32_t width, std::uint32_t height, bool rle4,
                const std::uint8_t* palette, std::uint8_t* canvas) {
    const std::size_t stride = std::size_t{width} * 3;
    for (std::size_t p = 0; p < std::size_t{width} * height; ++p) std::memcpy(canvas + 3 * p, palette, 3);
    Stream stream{file, name};
    // x and y may run past the image: what lands there is dropped.
    std::uint64_t x = 0, y = 0;
    const auto put = [&](unsigned index) {
        if (x < width && y < height) std::memcpy(canvas + (height - 1 - y) * stride + x * 3, palette + 3 * index, 3);
        ++x;
    };
    while (y < height) {
        const unsigned count = stream.Next();
        const unsigned value = stream.Next();
        if (count > 0) {
            // A run: RLE4 alternates the byte's two indices.
            for (unsigned i = 0; i < count; ++i) put(rle4 ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            return;
        } else if (value == 2) {
            x += stream.Next();
            y += stream.Next();
        } else {
            // Indices as they are, padded to a whole number of 16-bit words.
            const unsigned bytes = rle4 ? (value + 1) / 2 : value;
            unsigned byte = 0;
            for (unsigned i = 0; i < value; ++i) {
                if (!rle4 || i % 2 == 0) byte = stream.Next();
                put(rle4 ? (i % 2 == 0 ? byte >> 4 : byte & 15) : byte);
            }
            if (bytes % 2 != 0) stream.Next();
        }
    }
}
