#include "tests/support/gif_writer.h"

#include <stdexcept>

namespace {

void Put_16(std::vector<std::uint8_t>& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The size field of a colour table's flags: 2^(field + 1) entries.
int Table_field(const std::vector<std::uint8_t>& table) {
    for (int field = 0; field < 8; ++field)
        if (table.size() == 3u << (field + 1)) return field;
    throw std::invalid_argument("a GIF colour table holds 2, 4, ... or 256 colours");
}

// Minimum code size 8: clear 256, end 257, codes of 9 bits. A decoder adds
// a table entry for each code after the first, and widens its codes once
// the table reaches 512; a clear code every 254 indices keeps it below.
std::vector<std::uint8_t> Lzw(const std::vector<std::uint8_t>& indices) {
    std::vector<std::uint8_t> packed;
    std::uint32_t bits = 0;
    int count = 0;
    const auto put = [&](unsigned code) {
        bits |= code << count;
        count += 9;
        while (count >= 8) {
            packed.push_back(static_cast<std::uint8_t>(bits));
            bits >>= 8;
            count -= 8;
        }
    };
    for (size_t i = 0; i < indices.size(); ++i) {
        if (i % 254 == 0) put(256);
        put(indices[i]);
    }
    put(257);
    if (count > 0) packed.push_back(static_cast<std::uint8_t>(bits));
    std::vector<std::uint8_t> out = {8};
    for (size_t at = 0; at < packed.size(); at += 255) {
        const size_t length = std::min<size_t>(255, packed.size() - at);
        out.push_back(static_cast<std::uint8_t>(length));
        out.insert(out.end(), packed.begin() + static_cast<long>(at), packed.begin() + static_cast<long>(at + length));
    }
    out.push_back(0);
    return out;
}

}  // namespace

std::vector<std::uint8_t> Write_gif(const Gif_fixture& fixture) {
    std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    Put_16(out, fixture.screen_width);
    Put_16(out, fixture.screen_height);
    const bool global = !fixture.global_table.empty();
    out.push_back(static_cast<std::uint8_t>(global ? 0xf0 | Table_field(fixture.global_table) : 0x70));
    out.insert(out.end(), {0, 0});
    out.insert(out.end(), fixture.global_table.begin(), fixture.global_table.end());
    for (const Gif_image& image : fixture.images) {
        if (image.indices.size() != size_t{image.width} * image.height)
            throw std::invalid_argument("a GIF image needs width x height indices");
        if (image.transparent_index >= 0)
            out.insert(out.end(), {0x21, 0xf9, 4, 1, 0, 0, static_cast<std::uint8_t>(image.transparent_index), 0});
        out.push_back(0x2c);
        for (unsigned value : {image.left, image.top, image.width, image.height}) Put_16(out, value);
        const bool local = !image.local_table.empty();
        out.push_back(static_cast<std::uint8_t>((local ? 0x80 | Table_field(image.local_table) : 0) |
                                                (image.interlaced ? 0x40 : 0)));
        out.insert(out.end(), image.local_table.begin(), image.local_table.end());
        std::vector<std::uint8_t> rows;
        const auto add_rows = [&](unsigned first, unsigned step) {
            for (unsigned y = first; y < image.height; y += step)
                rows.insert(rows.end(), image.indices.begin() + static_cast<long>(y * image.width),
                            image.indices.begin() + static_cast<long>((y + 1) * image.width));
        };
        if (image.interlaced) {
            add_rows(0, 8);
            add_rows(4, 8);
            add_rows(2, 4);
            add_rows(1, 2);
        } else {
            add_rows(0, 1);
        }
        const std::vector<std::uint8_t> data = Lzw(rows);
        out.insert(out.end(), data.begin(), data.end());
    }
    if (fixture.trailer) out.push_back(0x3b);
    return out;
}
