#include "conversion/heif/references.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "conversion/bytes.h"
#include "platform/platform.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// How much the decoding of one primary image may take. Real files make a
// picture from one image, or from a grid of tens to a few hundred tiles
// (with as many again for their alpha), at most three deep (an identity of
// a grid of tiles); libheif 1.15 searches its lists of items and
// properties once for every image it decodes, so its time grows with the
// square of their number, and it follows each level of a chain by
// recursion, on the stack.
constexpr std::uint64_t max_images = 1024;
constexpr int max_depth = 8;
// The items of a whole file, which libheif reads and matches with each
// other before it decodes anything.
constexpr std::size_t max_items = 4096;
// The pixels decoded for one picture, as many times its own as its tiles,
// their padding, its alpha and an overlay's layers take.
constexpr std::uint64_t area_factor = 4;
constexpr int max_pictures = 8;

// Where a box lies, by its header.
struct Box {
    char type[4];
    std::int64_t content;
    std::int64_t end;
};

// Reads the header of the box at `at` inside a box or file that ends at
// `limit`. False where libheif stops reading boxes: a header cut short, a
// size smaller than the header or reaching past `limit`.
bool Read_box(std::FILE* file, std::int64_t at, std::int64_t limit, Box& box) {
    std::uint8_t header[16];
    if (limit - at < 8 || !platform::Seek(file, at) || std::fread(header, 1, 8, file) != 8) return false;
    std::uint64_t size = Big_endian(header, 4);
    std::int64_t header_size = 8;
    if (size == 1) {
        if (limit - at < 16 || std::fread(header + 8, 1, 8, file) != 8) return false;
        size = Big_endian(header + 8, 8);
        header_size = 16;
    }
    if (std::memcmp(header + 4, "uuid", 4) == 0) header_size += 16;
    if (size < static_cast<std::uint64_t>(header_size) || size > static_cast<std::uint64_t>(limit - at)) return false;
    std::memcpy(box.type, header + 4, 4);
    box.content = at + header_size;
    box.end = at + static_cast<std::int64_t>(size);
    return true;
}

bool Read_at(std::FILE* file, std::int64_t at, Bytes& bytes) {
    return platform::Seek(file, at) && std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// A box's content; empty if it cannot be read.
Bytes Content(std::FILE* file, const Box& box) {
    Bytes content(static_cast<std::size_t>(box.end - box.content));
    if (!Read_at(file, box.content, content)) content.clear();
    return content;
}

// Reads big-endian fields from a box's content; past its end, every field
// is 0 and `failed` is set, as libheif's reader gives up there.
struct Reader {
    const Bytes& bytes;
    std::size_t at = 0;
    bool failed = false;
    std::uint64_t Take(int count) {
        if (count > 0 && bytes.size() - at < static_cast<std::size_t>(count)) {
            failed = true;
            at = bytes.size();
            return 0;
        }
        const std::uint64_t value = count > 0 ? Big_endian(&bytes[at], count) : 0;
        at += static_cast<std::size_t>(count);
        return value;
    }
};

struct Extent {
    std::uint64_t offset;
    std::uint64_t length;
};

struct Item {
    char type[4] = {};
    bool has_size = false;
    std::uint32_t width = 0, height = 0;  // its ispe
    std::vector<std::uint32_t> made_from;  // dimg
    std::vector<std::uint32_t> auxiliary;  // the images whose auxl names this one
    std::vector<std::uint16_t> properties;  // indices into the ipco box, from 1
    int construction = 0;  // 0: in the file, 1: in the idat box
    std::vector<Extent> extents;
    bool located = false;
};

struct Meta {
    std::map<std::uint32_t, Item> items;
    std::uint32_t primary = 0;
    std::vector<Box> properties;  // the ipco box's children
    // Where each association of an item with a property lies: its item,
    // its file position and width, and the property's index.
    struct Association {
        std::uint32_t item;
        std::int64_t at;
        int bytes;
        std::uint16_t index;
    };
    std::vector<Association> associations;
    Box idat{};
    bool has_idat = false;
    std::size_t item_count = 0;
    std::size_t reference_count = 0;
};

// Adds the "dimg" and "auxl" references of an iref box, read as libheif
// 1.15 reads them: after the version and flags, each reference's box
// header, the item it is from, a count and the items it refers to, one
// after another to the iref box's end, whatever sizes the references' own
// headers give.
void Read_references(const Bytes& content, Meta& meta) {
    if (content.size() < 4) return;
    const int id_bytes = content[0] == 0 ? 2 : 4;
    std::size_t at = 4;
    const auto fits = [&](std::size_t bytes) { return bytes <= content.size() - at; };
    while (fits(8)) {
        const bool large = Big_endian(&content[at], 4) == 1;
        const bool uuid = std::memcmp(&content[at + 4], "uuid", 4) == 0;
        const bool derived = std::memcmp(&content[at + 4], "dimg", 4) == 0;
        const bool auxiliary = std::memcmp(&content[at + 4], "auxl", 4) == 0;
        at += 8;
        if (large && !fits(8)) break;
        at += large ? 8 : 0;
        if (uuid && !fits(16)) break;
        at += uuid ? 16 : 0;
        if (!fits(static_cast<std::size_t>(id_bytes) + 2)) break;
        const auto from = static_cast<std::uint32_t>(Big_endian(&content[at], id_bytes));
        const auto count = static_cast<std::uint32_t>(Big_endian(&content[at + id_bytes], 2));
        at += static_cast<std::size_t>(id_bytes) + 2;
        for (std::uint32_t i = 0; i < count && fits(static_cast<std::size_t>(id_bytes)); ++i, at += id_bytes) {
            const auto to = static_cast<std::uint32_t>(Big_endian(&content[at], id_bytes));
            ++meta.reference_count;
            if (derived) meta.items[from].made_from.push_back(to);
            if (auxiliary) meta.items[to].auxiliary.push_back(from);
        }
    }
}

void Read_item_infos(std::FILE* file, const Box& iinf, Meta& meta) {
    Bytes head(6);
    if (!Read_at(file, iinf.content, head)) return;
    Box infe;
    for (std::int64_t at = iinf.content + (head[0] == 0 ? 6 : 8); Read_box(file, at, iinf.end, infe); at = infe.end) {
        if (std::memcmp(infe.type, "infe", 4) != 0) continue;
        ++meta.item_count;
        const Bytes content = Content(file, infe);
        Reader in{content};
        const auto version = in.Take(4) >> 24;
        if (version < 2) continue;
        const auto id = static_cast<std::uint32_t>(in.Take(version == 2 ? 2 : 4));
        in.Take(2);
        const std::uint64_t type = in.Take(4);
        if (in.failed) continue;
        Item& item = meta.items[id];
        for (int i = 0; i < 4; ++i) item.type[i] = static_cast<char>(type >> (24 - 8 * i));
    }
}

void Read_locations(const Bytes& content, Meta& meta) {
    Reader in{content};
    const auto version = in.Take(4) >> 24;
    const auto sizes = in.Take(2);
    const int offset_bytes = static_cast<int>(sizes >> 12 & 0xf), length_bytes = static_cast<int>(sizes >> 8 & 0xf);
    const int base_bytes = static_cast<int>(sizes >> 4 & 0xf), index_bytes = version > 1 ? int(sizes & 0xf) : 0;
    const auto known = [](int bytes) { return bytes == 4 || bytes == 8 ? bytes : 0; };
    const std::uint64_t count = in.Take(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < count && !in.failed; ++i) {
        const auto id = static_cast<std::uint32_t>(in.Take(version < 2 ? 2 : 4));
        const int construction = version >= 1 ? static_cast<int>(in.Take(2) & 0xf) : 0;
        in.Take(2);
        const std::uint64_t base = in.Take(known(base_bytes));
        const std::uint64_t extents = in.Take(2);
        std::vector<Extent> read;
        for (std::uint64_t e = 0; e < extents && !in.failed; ++e) {
            in.Take(known(index_bytes));
            const std::uint64_t offset = in.Take(known(offset_bytes));
            read.push_back({base + offset, in.Take(known(length_bytes))});
        }
        // libheif takes the first location of an item.
        const auto item = meta.items.find(id);
        if (!in.failed && item != meta.items.end() && !item->second.located) {
            item->second.located = true;
            item->second.construction = construction;
            item->second.extents = std::move(read);
        }
    }
}

void Read_properties(std::FILE* file, const Box& iprp, Meta& meta) {
    Box child;
    for (std::int64_t at = iprp.content; Read_box(file, at, iprp.end, child); at = child.end) {
        if (std::memcmp(child.type, "ipco", 4) == 0 && meta.properties.empty()) {
            Box property;
            for (std::int64_t in = child.content; Read_box(file, in, child.end, property); in = property.end)
                meta.properties.push_back(property);
        } else if (std::memcmp(child.type, "ipma", 4) == 0) {
            const Bytes content = Content(file, child);
            Reader in{content};
            const auto version_and_flags = in.Take(4);
            const bool wide = (version_and_flags & 1) != 0;
            const std::uint64_t entries = in.Take(4);
            for (std::uint64_t e = 0; e < entries && !in.failed; ++e) {
                const auto id = static_cast<std::uint32_t>(in.Take(version_and_flags >> 24 < 1 ? 2 : 4));
                const std::uint64_t count = in.Take(1);
                for (std::uint64_t a = 0; a < count && !in.failed; ++a) {
                    const auto at_byte = static_cast<std::int64_t>(in.at);
                    const std::uint64_t value = in.Take(wide ? 2 : 1);
                    const auto index = static_cast<std::uint16_t>(value & (wide ? 0x7fff : 0x7f));
                    if (in.failed) break;
                    meta.associations.push_back({id, child.content + at_byte, wide ? 2 : 1, index});
                }
            }
        }
    }
}

Meta Read_meta(std::FILE* file, std::int64_t size) {
    Meta meta;
    Box box;
    bool first_meta = true;
    for (std::int64_t at = 0; Read_box(file, at, size, box); at = box.end) {
        if (std::memcmp(box.type, "meta", 4) != 0) continue;
        // References are read from every meta box, as a file with more than
        // one is damaged anyway; the rest from the first, as libheif does.
        const bool first = first_meta;
        first_meta = false;
        // Locations are kept for the items that iinf lists, which encoders
        // write before or after it.
        Box iloc;
        bool has_iloc = false;
        Box child;
        for (std::int64_t in = box.content + 4; Read_box(file, in, box.end, child); in = child.end) {
            if (std::memcmp(child.type, "iref", 4) == 0) {
                Read_references(Content(file, child), meta);
            } else if (!first) {
                continue;
            } else if (std::memcmp(child.type, "pitm", 4) == 0) {
                const Bytes content = Content(file, child);
                Reader in{content};
                const auto version = in.Take(4) >> 24;
                meta.primary = static_cast<std::uint32_t>(in.Take(version == 0 ? 2 : 4));
            } else if (std::memcmp(child.type, "iinf", 4) == 0) {
                Read_item_infos(file, child, meta);
            } else if (std::memcmp(child.type, "iloc", 4) == 0 && !has_iloc) {
                iloc = child;
                has_iloc = true;
            } else if (std::memcmp(child.type, "iprp", 4) == 0) {
                Read_properties(file, child, meta);
            } else if (std::memcmp(child.type, "idat", 4) == 0) {
                meta.idat = child;
                meta.has_idat = true;
            }
        }
        if (has_iloc) Read_locations(Content(file, iloc), meta);
    }
    for (const Meta::Association& association : meta.associations) {
        const auto item = meta.items.find(association.item);
        if (item != meta.items.end()) item->second.properties.push_back(association.index);
    }
    return meta;
}

// Depth first from every item, with the path kept on a stack of its own:
// a hostile file can chain a million references.
bool Has_cycle(const Meta& meta) {
    enum class State { unseen, on_path, done };
    std::map<std::uint32_t, State> state;
    const auto next_of = [&](const Item& item, std::size_t i) {
        return i < item.made_from.size() ? item.made_from[i] : item.auxiliary[i - item.made_from.size()];
    };
    for (const auto& start : meta.items) {
        if (state[start.first] != State::unseen) continue;
        // Each item of the path, and how many of its references are followed.
        std::vector<std::pair<std::uint32_t, std::size_t>> path{{start.first, 0}};
        state[start.first] = State::on_path;
        while (!path.empty()) {
            const std::uint32_t id = path.back().first;
            const auto item = meta.items.find(id);
            if (item == meta.items.end() ||
                path.back().second == item->second.made_from.size() + item->second.auxiliary.size()) {
                state[id] = State::done;
                path.pop_back();
                continue;
            }
            const std::uint32_t next = next_of(item->second, path.back().second++);
            State& seen = state[next];
            if (seen == State::on_path) return true;
            if (seen == State::unseen) {
                seen = State::on_path;
                path.emplace_back(next, 0);
            }
        }
    }
    return false;
}

// An item's data, as libheif joins its extents; empty if it cannot be read.
Bytes Item_data(std::FILE* file, std::int64_t size, const Meta& meta, const Item& item) {
    Bytes data;
    for (const Extent& extent : item.extents) {
        std::uint64_t start = extent.offset;
        std::uint64_t end_limit = static_cast<std::uint64_t>(size);
        if (item.construction == 1) {
            if (!meta.has_idat) return {};
            start += static_cast<std::uint64_t>(meta.idat.content);
            end_limit = static_cast<std::uint64_t>(meta.idat.end);
        } else if (item.construction != 0) {
            return {};
        }
        if (start > end_limit || extent.length > end_limit - start) return {};
        const std::size_t old = data.size();
        data.resize(old + static_cast<std::size_t>(extent.length));
        Bytes part(static_cast<std::size_t>(extent.length));
        if (!Read_at(file, static_cast<std::int64_t>(start), part)) return {};
        std::copy(part.begin(), part.end(), data.begin() + static_cast<std::ptrdiff_t>(old));
    }
    return data;
}

// Reads the bits of a coded stream's header, most significant first.
struct Bits {
    Bytes bytes;
    std::size_t at = 0;  // in bits
    bool failed = false;
    std::uint64_t Take(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i, ++at) {
            if (at / 8 >= bytes.size()) {
                failed = true;
                return 0;
            }
            value = value << 1 | (bytes[at / 8] >> (7 - at % 8) & 1);
        }
        return value;
    }
    // An Exp-Golomb code, ue(v).
    std::uint64_t Golomb() {
        int zeros = 0;
        while (!failed && Take(1) == 0)
            if (++zeros > 31) failed = true;
        return failed ? 0 : (std::uint64_t{1} << zeros) - 1 + Take(zeros);
    }
};

struct Coded_size {
    std::uint64_t width = 0, height = 0;
};

// The size an HEVC sequence parameter set (a NAL unit, after its 2-byte
// header) gives its pictures.
Coded_size Hevc_sps_size(const std::uint8_t* nal, std::size_t length) {
    Bits in;
    // Without the bytes that keep start codes out of the stream.
    for (std::size_t i = 2, zeros = 0; i < length; ++i) {
        if (zeros >= 2 && nal[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = nal[i] == 0 ? zeros + 1 : 0;
        in.bytes.push_back(nal[i]);
    }
    in.Take(4);
    const auto sub_layers = static_cast<int>(in.Take(3));
    in.Take(1 + 96);
    std::vector<std::pair<bool, bool>> present;
    for (int i = 0; i < sub_layers; ++i) present.emplace_back(in.Take(1) != 0, in.Take(1) != 0);
    if (sub_layers > 0) in.Take(2 * (8 - sub_layers));
    for (const auto& [profile, level] : present) in.Take((profile ? 88 : 0) + (level ? 8 : 0));
    in.Golomb();
    if (in.Golomb() == 3) in.Take(1);
    Coded_size size;
    size.width = in.Golomb();
    size.height = in.Golomb();
    return in.failed ? Coded_size{} : size;
}

// The largest frame an AV1 sequence header OBU's payload allows.
Coded_size Av1_sequence_size(const std::uint8_t* payload, std::size_t length) {
    Bits in;
    in.bytes.assign(payload, payload + length);
    in.Take(4);
    if (in.Take(1) != 0) {
        in.Take(5);
    } else {
        bool decoder_model = false;
        int delay_bits = 0;
        if (in.Take(1) != 0) {
            in.Take(64);
            if (in.Take(1) != 0) {
                int zeros = 0;
                while (!in.failed && in.Take(1) == 0) ++zeros;
                in.Take(std::min(zeros, 32));
            }
            decoder_model = in.Take(1) != 0;
            if (decoder_model) {
                delay_bits = static_cast<int>(in.Take(5)) + 1;
                in.Take(32 + 5 + 5);
            }
        }
        const bool display_delay = in.Take(1) != 0;
        const auto points = static_cast<int>(in.Take(5)) + 1;
        for (int i = 0; i < points && !in.failed; ++i) {
            in.Take(12);
            if (in.Take(5) > 7) in.Take(1);
            if (decoder_model && in.Take(1) != 0) in.Take(2 * delay_bits + 1);
            if (display_delay && in.Take(1) != 0) in.Take(4);
        }
    }
    const auto width_bits = static_cast<int>(in.Take(4)) + 1;
    const auto height_bits = static_cast<int>(in.Take(4)) + 1;
    Coded_size size;
    size.width = in.Take(width_bits) + 1;
    size.height = in.Take(height_bits) + 1;
    return in.failed ? Coded_size{} : size;
}

// What a coded image holds: its largest picture and how many pictures.
struct Coded {
    Coded_size size;
    int pictures = 0;
};

void Take_larger(Coded_size& size, const Coded_size& other) {
    size.width = std::max(size.width, other.width);
    size.height = std::max(size.height, other.height);
}

// HEVC NAL units, each after its size in `size_bytes` bytes.
void Read_hevc(const std::uint8_t* bytes, std::size_t length, int size_bytes, Coded& coded) {
    for (std::size_t at = 0; length - at >= static_cast<std::size_t>(size_bytes);) {
        const std::uint64_t nal = Big_endian(bytes + at, size_bytes);
        at += static_cast<std::size_t>(size_bytes);
        if (nal > length - at) break;
        const std::uint8_t* unit = bytes + at;
        const int type = nal >= 2 ? unit[0] >> 1 & 0x3f : -1;
        if (type == 33) Take_larger(coded.size, Hevc_sps_size(unit, static_cast<std::size_t>(nal)));
        if (type >= 0 && type < 32 && nal >= 3 && (unit[2] & 0x80) != 0) ++coded.pictures;
        at += static_cast<std::size_t>(nal);
    }
}

// The parameter sets of an hvcC box's arrays.
void Read_hvcc(const Bytes& content, Coded& coded) {
    if (content.size() < 23) return;
    std::size_t at = 23;
    for (int arrays = content[22]; arrays > 0 && content.size() - at >= 3; --arrays) {
        std::uint64_t units = Big_endian(&content[at + 1], 2);
        at += 3;
        for (; units > 0 && content.size() - at >= 2; --units) {
            const std::size_t length = static_cast<std::size_t>(Big_endian(&content[at], 2));
            if (length > content.size() - at - 2) return;
            Read_hevc(&content[at], length + 2, 2, coded);
            at += 2 + length;
        }
    }
}

// AV1 OBUs, each with its size field; one without runs to the end.
void Read_av1(const std::uint8_t* bytes, std::size_t length, Coded& coded) {
    for (std::size_t at = 0; at < length;) {
        const int type = bytes[at] >> 3 & 0xf;
        const bool sized = (bytes[at] & 2) != 0;
        at += (bytes[at] & 4) != 0 ? 2 : 1;
        std::uint64_t payload = length - std::min(at, length);
        if (sized) {
            payload = 0;
            for (int i = 0;; ++i) {
                if (at >= length || i == 8) return;
                payload |= std::uint64_t{bytes[at] & 0x7fu} << 7 * i;
                if ((bytes[at++] & 0x80) == 0) break;
            }
        }
        if (at > length || payload > length - at) return;
        if (type == 1) Take_larger(coded.size, Av1_sequence_size(bytes + at, static_cast<std::size_t>(payload)));
        if (type == 3 || type == 6) ++coded.pictures;
        at += static_cast<std::size_t>(payload);
    }
}

// A coded image's parameter sets, from its configuration property and its
// data, as libheif hands both to the decoder.
Coded Read_coded(std::FILE* file, std::int64_t size, const Meta& meta, const Item& item) {
    Coded coded;
    const bool hevc = std::memcmp(item.type, "hvc1", 4) == 0;
    for (std::uint16_t index : item.properties) {
        if (index == 0 || index > meta.properties.size()) continue;
        const Box& property = meta.properties[index - 1];
        if (hevc && std::memcmp(property.type, "hvcC", 4) == 0) {
            Read_hvcc(Content(file, property), coded);
            break;
        }
        if (!hevc && std::memcmp(property.type, "av1C", 4) == 0) {
            const Bytes content = Content(file, property);
            if (content.size() > 4) Read_av1(content.data() + 4, content.size() - 4, coded);
            break;
        }
    }
    const Bytes data = Item_data(file, size, meta, item);
    if (hevc)
        Read_hevc(data.data(), data.size(), 4, coded);
    else
        Read_av1(data.data(), data.size(), coded);
    return coded;
}

bool Is(const Item& item, const char* type) { return std::memcmp(item.type, type, 4) == 0; }

std::string Size_words(std::uint64_t width, std::uint64_t height) {
    return std::to_string(width) + " x " + std::to_string(height);
}

// A grid's description: how many tiles across and down, and its size.
struct Grid {
    std::uint32_t rows = 0, columns = 0, width = 0, height = 0;
};

bool Read_grid(const Bytes& data, Grid& grid) {
    if (data.size() < 8) return false;
    const bool wide = (data[1] & 1) != 0;
    if (wide && data.size() < 12) return false;
    grid.rows = data[2] + 1u;
    grid.columns = data[3] + 1u;
    grid.width = static_cast<std::uint32_t>(Big_endian(&data[4], wide ? 4 : 2));
    grid.height = static_cast<std::uint32_t>(Big_endian(&data[wide ? 8 : 6], wide ? 4 : 2));
    return true;
}

// What is wrong with a grid whose tiles libheif would place one after
// another, each row as high as its last tile: tiles that leave part of the
// picture uncovered (libheif leaves it black), or that lie wholly outside it.
std::string Grid_fault(const Grid& grid, const Meta& meta, const Item& item) {
    // libheif makes the canvas that the grid describes before it can check
    // it against the image's declared size.
    if (item.has_size && (grid.width > item.width || grid.height > item.height))
        return "its grid or overlay is larger than the " + Size_words(item.width, item.height) +
               " pixels it declares";
    if (item.made_from.size() != std::uint64_t{grid.rows} * grid.columns)
        return "its grid of " + std::to_string(grid.columns) + " x " + std::to_string(grid.rows) + " tiles names " +
               std::to_string(item.made_from.size());
    std::uint64_t y = 0;
    for (std::uint32_t row = 0; row < grid.rows; ++row) {
        if (y >= grid.height) return "its grid has tiles beyond its picture";
        std::uint64_t x = 0, tile_height = 0;
        for (std::uint32_t column = 0; column < grid.columns; ++column) {
            const auto tile = meta.items.find(item.made_from[row * grid.columns + column]);
            if (tile == meta.items.end()) return "";
            if (x >= grid.width) return "its grid has tiles beyond its picture";
            x += tile->second.width;
            tile_height = tile->second.height;
        }
        if (x < grid.width) return "its grid's tiles do not cover its picture";
        y += tile_height;
    }
    return y < grid.height ? "its grid's tiles do not cover its picture" : "";
}

// More items, or references between them, than libheif can match with each
// other in time.
std::string Count_fault(const Meta& meta) {
    if (meta.reference_count > max_items)
        return "its images are made from " + std::to_string(meta.reference_count) + " others, more than the " +
               std::to_string(max_items) + " that are read";
    if (meta.item_count > max_items)
        return "it holds " + std::to_string(meta.item_count) + " images and other items, more than the " +
               std::to_string(max_items) + " that are read";
    return "";
}

}  // namespace

std::uint32_t Heif_side_limit(std::uint32_t width, std::uint32_t height) {
    return std::min(std::max(width, height) + 256, std::uint32_t{32768});
}

bool Has_derived_image_cycle(std::FILE* file, std::int64_t size) {
    const std::int64_t position = platform::Position(file);
    if (position < 0) return false;
    const bool cycle = Has_cycle(Read_meta(file, size));
    platform::Seek(file, position);
    return cycle;
}

Heif_plan Plan_heif_decoding(std::FILE* file, std::int64_t size) {
    Heif_plan plan;
    const std::int64_t position = platform::Position(file);
    if (position < 0) return plan;
    Meta meta = Read_meta(file, size);
    // Sizes, from the ispe boxes.
    for (auto& [id, item] : meta.items)
        for (std::uint16_t index : item.properties)
            if (index > 0 && index <= meta.properties.size() &&
                std::memcmp(meta.properties[index - 1].type, "ispe", 4) == 0 && !item.has_size) {
                const Bytes content = Content(file, meta.properties[index - 1]);
                if (content.size() < 12) continue;
                item.has_size = true;
                item.width = static_cast<std::uint32_t>(Big_endian(&content[4], 4));
                item.height = static_cast<std::uint32_t>(Big_endian(&content[8], 4));
            }
    const auto primary = meta.items.find(meta.primary);
    const auto refuse = [&](std::string fault, bool unsupported) {
        plan.fault = std::move(fault);
        plan.unsupported = unsupported;
        platform::Seek(file, position);
        return plan;
    };
    if (Has_cycle(meta)) return refuse("its images are made from each other in a loop", false);
    if (primary == meta.items.end()) {
        plan.fault = Count_fault(meta);
        plan.unsupported = true;
        platform::Seek(file, position);
        return plan;
    }
    plan.width = primary->second.width;
    plan.height = primary->second.height;
    const std::uint32_t side_limit = Heif_side_limit(primary->second.width, primary->second.height);
    const std::uint64_t area_budget =
        area_factor * std::max(std::uint64_t{primary->second.width} * primary->second.height, std::uint64_t{1} << 20);

    // Each item reached from the primary image, in an order where an item
    // comes after all it is made from, with the longest chain to it.
    std::map<std::uint32_t, int> depth{{meta.primary, 0}};
    std::vector<std::uint32_t> order;
    {
        std::map<std::uint32_t, bool> finished;
        std::vector<std::pair<std::uint32_t, std::size_t>> path{{meta.primary, 0}};
        while (!path.empty()) {
            const auto item = meta.items.find(path.back().first);
            const std::size_t links =
                item == meta.items.end() ? 0 : item->second.made_from.size() + item->second.auxiliary.size();
            if (path.back().second == links) {
                finished[path.back().first] = true;
                order.push_back(path.back().first);
                path.pop_back();
                continue;
            }
            const std::size_t i = path.back().second++;
            const std::uint32_t next = i < item->second.made_from.size()
                                           ? item->second.made_from[i]
                                           : item->second.auxiliary[i - item->second.made_from.size()];
            const int next_depth = static_cast<int>(path.size());
            if (next_depth > max_depth)
                return refuse("its picture is made from a chain of more than " + std::to_string(max_depth) +
                                  " images, one from another",
                              false);
            if (depth.count(next) != 0 && depth[next] >= next_depth && finished[next]) continue;
            depth[next] = std::max(depth[next], next_depth);
            finished[next] = false;
            path.emplace_back(next, 0);
        }
    }

    if (const std::string fault = Count_fault(meta); !fault.empty()) return refuse(fault, true);

    // How many coded images are decoded for each item, and how many pixels,
    // counting an image as often as it is used; a count past its bound is
    // kept just past it.
    struct Cost {
        std::uint64_t images = 0, pixels = 0;
    };
    std::map<std::uint32_t, Cost> costs;
    for (std::uint32_t id : order) {
        if (costs.count(id) != 0) continue;
        const auto found = meta.items.find(id);
        Cost cost;
        if (found != meta.items.end()) {
            const Item& item = found->second;
            if (Is(item, "hvc1") || Is(item, "av01")) {
                const Coded coded = Read_coded(file, size, meta, item);
                if (coded.size.width >= side_limit || coded.size.height >= side_limit)
                    return refuse("its coded picture of " + Size_words(coded.size.width, coded.size.height) +
                                      " pixels is larger than the " +
                                      Size_words(primary->second.width, primary->second.height) +
                                      " pixels it declares",
                                  false);
                if (coded.pictures > max_pictures)
                    return refuse("one of its images holds " + std::to_string(coded.pictures) +
                                      " pictures where one is expected",
                                  false);
                cost.images = 1;
                cost.pixels = std::max(std::uint64_t{item.width} * item.height, coded.size.width * coded.size.height);
            } else if (Is(item, "grid") || Is(item, "iovl")) {
                cost.pixels = std::uint64_t{item.width} * item.height;
            }
            if (Is(item, "grid")) {
                Grid grid;
                if (Read_grid(Item_data(file, size, meta, item), grid)) {
                    const std::string fault = Grid_fault(grid, meta, item);
                    if (!fault.empty()) return refuse(fault, false);
                }
            }
            for (const auto* links : {&item.made_from, &item.auxiliary})
                for (std::uint32_t next : *links) {
                    cost.images = std::min(cost.images + costs[next].images, max_images + 1);
                    cost.pixels = std::min(cost.pixels + costs[next].pixels, area_budget + 1);
                }
        }
        costs[id] = cost;
    }
    const Cost& total = costs[meta.primary];
    if (total.images > max_images)
        return refuse("its picture is made from more than " + std::to_string(max_images) +
                          " coded images, more than are read",
                      true);
    if (total.pixels > area_budget)
        return refuse("its picture is made from images of more than " + std::to_string(area_factor) +
                          " times its own pixels",
                      false);

    // Rotations, mirrorings and crops, hidden from libheif.
    for (const Meta::Association& association : meta.associations)
        if (association.index > 0 && association.index <= meta.properties.size())
            for (const char* type : {"irot", "imir", "clap"})
                if (std::memcmp(meta.properties[association.index - 1].type, type, 4) == 0)
                    plan.hidden.push_back({association.at, association.bytes});
    std::sort(plan.hidden.begin(), plan.hidden.end(),
              [](const Heif_plan::Hidden& a, const Heif_plan::Hidden& b) { return a.at < b.at; });
    platform::Seek(file, position);
    return plan;
}
