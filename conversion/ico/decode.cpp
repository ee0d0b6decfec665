#include "conversion/ico/decode.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "conversion/bmp/decode.h"
#include "conversion/flatten.h"
#include "conversion/png/decode.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t directory_header_bytes = 6, entry_bytes = 16;
const std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

std::uint32_t U16(const std::uint8_t* bytes) { return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8; }
std::uint32_t U32(const std::uint8_t* bytes) { return U16(bytes) | U16(bytes + 2) << 16; }

[[noreturn]] void Damaged(const std::string& name, const std::string& what) {
    throw Conversion_failure(name + ": damaged ICO image (" + what + ")");
}

// An ICO's offsets are 32-bit, beyond what fseek takes on Windows.
bool Seek_to(std::FILE* file, std::uint32_t offset) {
    if (std::fseek(file, 0, SEEK_SET) != 0) return false;
    constexpr std::uint32_t step = 0x40000000;
    for (; offset > step; offset -= step)
        if (std::fseek(file, long{step}, SEEK_CUR) != 0) return false;
    return std::fseek(file, static_cast<long>(offset), SEEK_CUR) == 0;
}

// The first bytes of the image at `offset`: a PNG's signature and IHDR, or
// a bitmap's header; fewer where the file ends.
std::size_t Read_start(std::FILE* file, std::uint32_t offset, std::uint8_t (&start)[26]) {
    if (!Seek_to(file, offset)) return 0;
    return std::fread(start, 1, sizeof start, file);
}

// The bits a pixel of the image at `offset`, 0 if it cannot be told.
int Depth_of(std::FILE* file, std::uint32_t offset) {
    std::uint8_t start[26];
    const std::size_t length = Read_start(file, offset, start);
    if (length < 8 || std::memcmp(start, png_signature, 8) != 0) return Icon_bitmap_depth(file, offset);
    if (length < 26) return 0;
    // IHDR's bit depth times the samples of its colour type.
    const int samples[7] = {1, 0, 3, 1, 2, 0, 4};
    return start[25] <= 6 ? start[24] * samples[start[25]] : 0;
}

}  // namespace

Canvas Decode_ico(std::FILE* file, const std::string& name) {
    std::uint8_t header[directory_header_bytes];
    if (std::fseek(file, 0, SEEK_SET) != 0)
        throw Conversion_failure(name + ": cannot read the file again from its start");
    const auto read = [&](std::uint8_t* data, std::size_t count) {
        if (std::fread(data, 1, count, file) == count) return;
        if (std::ferror(file)) throw Conversion_failure(name + ": cannot read: " + platform::Error_text(errno));
        Damaged(name, "the file ends too early");
    };
    read(header, sizeof header);
    const std::uint32_t count = U16(header + 4);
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
        const int depth = Depth_of(file, U32(entry + 12));
        if (pixels > chosen_pixels || depth > chosen_depth) {
            chosen = i;
            chosen_pixels = pixels;
            chosen_depth = depth;
        }
    }

    const std::uint32_t offset = U32(directory.data() + chosen * entry_bytes + 12);
    std::uint8_t start[26];
    const std::size_t length = Read_start(file, offset, start);
    if (std::ferror(file)) throw Conversion_failure(name + ": cannot read: " + platform::Error_text(errno));
    if (length == 0) Damaged(name, "an image starts beyond the file's end");
    if (length < 8 || std::memcmp(start, png_signature, 8) != 0) return Decode_icon_bitmap(file, name, offset);
    // The PNG decoder reads from the file's position and stops at IEND, so
    // the images after this one are not part of it.
    if (!Seek_to(file, offset + 8)) throw Conversion_failure(name + ": cannot read the file again from its start");
    return Decode_png(file, name);
}
