#include "tests/support/gif_writer.h"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <utility>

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

// LZW codes packed into bytes and cut into sub-blocks, after the minimum
// code size.
class Lzw_output {
public:
    explicit Lzw_output(int code_size) : code_size_(code_size) {}

    void Put(unsigned code, int width) {
        bits_ |= std::uint64_t{code} << count_;
        count_ += width;
        while (count_ >= 8) {
            packed_.push_back(static_cast<std::uint8_t>(bits_));
            bits_ >>= 8;
            count_ -= 8;
        }
    }

    std::vector<std::uint8_t> Blocks() {
        if (count_ > 0) packed_.push_back(static_cast<std::uint8_t>(bits_));
        std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(code_size_)};
        for (size_t at = 0; at < packed_.size(); at += 255) {
            const size_t length = std::min<size_t>(255, packed_.size() - at);
            out.push_back(static_cast<std::uint8_t>(length));
            out.insert(out.end(), packed_.begin() + static_cast<long>(at),
                       packed_.begin() + static_cast<long>(at + length));
        }
        out.push_back(0);
        return out;
    }

private:
    int code_size_;
    std::vector<std::uint8_t> packed_;
    std::uint64_t bits_ = 0;
    int count_ = 0;
};

// Clear code 2^code_size, end code one more, codes of code_size + 1 bits. A
// decoder adds a table entry for each code after the first, and widens its
// codes once the table reaches 2^(code_size + 1); a clear code every
// 2^code_size - 2 indices keeps it below.
std::vector<std::uint8_t> Lzw(const std::vector<std::uint8_t>& indices, int code_size) {
    if (code_size < 2 || code_size > 11) throw std::invalid_argument("a GIF code size is 2 to 11");
    const unsigned clear = 1u << code_size;
    Lzw_output out(code_size);
    for (size_t i = 0; i < indices.size(); ++i) {
        if (indices[i] >= clear) throw std::invalid_argument("a GIF index beyond its code size");
        if (i % (clear - 2) == 0) out.Put(clear, code_size + 1);
        out.Put(indices[i], code_size + 1);
    }
    out.Put(clear + 1, code_size + 1);
    return out.Blocks();
}

// Greedy LZW: the longest string in the table, then that string and the
// next index as a new entry. The widths follow the decoder's table, which
// lags one entry behind the encoder's: it adds an entry for each code after
// the first since a clear code.
std::vector<std::uint8_t> Greedy_lzw(const std::vector<std::uint8_t>& indices, int code_size, bool clear_when_full) {
    if (code_size < 2 || code_size > 11) throw std::invalid_argument("a GIF code size is 2 to 11");
    const unsigned clear = 1u << code_size;
    Lzw_output out(code_size);
    std::map<std::pair<unsigned, unsigned>, unsigned> table;
    unsigned next = clear + 2, decoder_next = clear + 2;
    int width = code_size + 1;
    bool first = true;
    const auto put = [&](unsigned code) {
        out.Put(code, width);
        if (!first && decoder_next < 4096) ++decoder_next;
        first = false;
        if (decoder_next >= 1u << width && width < 12) ++width;
    };
    const auto start_table = [&] {
        out.Put(clear, width);
        table.clear();
        next = decoder_next = clear + 2;
        width = code_size + 1;
        first = true;
    };
    start_table();
    for (size_t i = 0; i < indices.size();) {
        if (indices[i] >= clear) throw std::invalid_argument("a GIF index beyond its code size");
        unsigned code = indices[i++];
        for (; i < indices.size(); ++i) {
            const auto found = table.find({code, indices[i]});
            if (found == table.end()) break;
            code = found->second;
        }
        put(code);
        if (i == indices.size()) break;
        if (next < 4096) table[{code, indices[i]}] = next++;
        if (next == 4096 && clear_when_full) start_table();
    }
    out.Put(clear + 1, width);
    return out.Blocks();
}

// `pixels` zeros as an encoder writes them: each code one zero longer than
// the one before (258 stands for two, 259 for three, ...) until the table is
// full, then its longest string, code 4095, 3839 zeros, again and again.
std::vector<std::uint8_t> Lzw_of_zeros(std::uint64_t pixels) {
    Lzw_output out(8);
    out.Put(256, 9);
    unsigned next = 258, width = 9;
    for (std::uint64_t left = pixels, length = 1; left > 0; ++length) {
        const unsigned run = static_cast<unsigned>(std::min<std::uint64_t>({length, left, 3839}));
        out.Put(run == 1 ? 0 : 256 + run, static_cast<int>(width));
        left -= run;
        // The decoder's table: an entry for each code after the first.
        if (length > 1 && next < 4096) ++next;
        if (next >= 1u << width && width < 12) ++width;
    }
    out.Put(257, static_cast<int>(width));
    return out.Blocks();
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
        if (image.indices.size() != (image.zeros ? 0 : size_t{image.width} * image.height))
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
            if (image.zeros) return;  // every row alike, in any order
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
        const std::vector<std::uint8_t> data =
            image.zeros                   ? Lzw_of_zeros(std::uint64_t{image.width} * image.height)
            : image.lzw == Gif_lzw::plain ? Lzw(rows, image.code_size)
                                          : Greedy_lzw(rows, image.code_size, image.lzw == Gif_lzw::greedy);
        out.insert(out.end(), data.begin(), data.end());
    }
    if (fixture.trailer) out.push_back(0x3b);
    return out;
}
