#include "conversion/ico/decode.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "conversion/bmp/decode.h"
#include "conversion/bytes.h"
#include "conversion/flatten.h"
#include "conversion/png/decode.h"

namespace {

constexpr std::size_t directory_header_bytes = 6, entry_bytes = 16;

[[noreturn]] void Damaged(const std::string& name, const std::string& what) {
    throw Conversion_failure(name + ": damaged ICO image (" + what + ")");
}

// The first bytes of the image at `offset`: a PNG's signature and IHDR, or
// a bitmap's header; fewer where the file ends.
std::size_t Read_start(std::FILE* file, const std::string& name, std::uint32_t offset, std::uint8_t (&start)[26]) {
    Seek_to(file, name, offset);
    const std::size_t length = std::fread(start, 1, sizeof start, file);
    if (std::ferror(file)) Fail_to_read(name);
    return length;
}

bool Is_png(const std::uint8_t* start, std::size_t length) {
    return length >= sizeof png_signature && std::memcmp(start, png_signature, sizeof png_signature) == 0;
}

// The bits a pixel of the image at `offset`, 0 if it cannot be told.
int Depth_of(std::FILE* file, const std::string& name, std::uint32_t offset) {
    std::uint8_t start[26];
    const std::size_t length = Read_start(file, name, offset, start);
    if (!Is_png(start, length)) return Icon_bitmap_depth(start, length);
    if (length < 26) return 0;
    // IHDR's bit depth times the samples of its colour type.
    const int samples[7] = {1, 0, 3, 1, 2, 0, 4};
    return start[25] <= 6 ? start[24] * samples[start[25]] : 0;
}

}  // namespace

Canvas Decode_ico(std::FILE* file, const std::string& name) {
    std::uint8_t header[directory_header_bytes];
    Seek_to(file, name, 0);
    const auto read = [&](std::uint8_t* data, std::size_t count) {
        if (!Read_exactly(file, name, data, count)) Damaged(name, "the file ends too early");
    };
    read(header, sizeof header);
    const std::uint32_t count = Little_endian_16(header + 4);
    if (count == 0) Damaged(name, "it holds no image");
    std::vector<std::uint8_t> directory(count * entry_bytes);
    read(directory.data(), directory.size());

    // The most pixels, then the most bits a pixel; the first of equals.
    std::uint32_t chosen = 0;
    std::uint64_t chosen_pixels = 0;
    int chosen_depth = -1;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = directory.data() + i * entry_bytes;
        // A side of 0 in the directory is 256.
        const std::uint64_t pixels = std::uint64_t{entry[0] != 0 ? entry[0] : 256u} * (entry[1] != 0 ? entry[1] : 256u);
        if (pixels < chosen_pixels) continue;
        const int depth = Depth_of(file, name, Little_endian_32(entry + 12));
        if (pixels > chosen_pixels || depth > chosen_depth) {
            chosen = i;
            chosen_pixels = pixels;
            chosen_depth = depth;
        }
    }

    const std::uint32_t offset = Little_endian_32(directory.data() + chosen * entry_bytes + 12);
    std::uint8_t start[26];
    const std::size_t length = Read_start(file, name, offset, start);
    if (length == 0) Damaged(name, "an image starts beyond the file's end");
    if (!Is_png(start, length)) return Decode_icon_bitmap(file, name, offset);
    // The PNG decoder reads from the file's position and stops at IEND, so
    // the images after this one are not part of it.
    Seek_to(file, name, std::uint64_t{offset} + sizeof png_signature);
    return Decode_png(file, name);
}
