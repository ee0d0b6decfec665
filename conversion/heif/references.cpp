#include "conversion/heif/references.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

// What libheif decodes when it decodes each item: the items it is made from
// (dimg references), and the auxiliary images, alpha among them, that refer
// to it (auxl).
using Graph = std::map<std::uint32_t, std::vector<std::uint32_t>>;

std::uint64_t Big_endian(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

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

// Adds the "dimg" and "auxl" references of an iref box to `graph`, read as
// libheif 1.15 reads them: after the version and flags, each reference's box
// header, the item it is from, a count and the items it refers to, one after
// another to the iref box's end, whatever sizes the references' own headers
// give.
bool Add_references(std::FILE* file, const Box& iref, Graph& graph) {
    std::vector<std::uint8_t> content(static_cast<std::size_t>(iref.end - iref.content));
    if (!platform::Seek(file, iref.content) || std::fread(content.data(), 1, content.size(), file) != content.size())
        return false;
    if (content.size() < 4) return true;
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
            if (derived) graph[from].push_back(to);
            if (auxiliary) graph[to].push_back(from);
        }
    }
    return true;
}

// Depth first from every item, with the path kept on a stack of its own:
// a hostile file can chain a million references.
bool Has_cycle(const Graph& graph) {
    enum class State { unseen, on_path, done };
    std::map<std::uint32_t, State> state;
    for (const auto& start : graph) {
        if (state[start.first] != State::unseen) continue;
        // Each item of the path, and how many of its references are followed.
        std::vector<std::pair<std::uint32_t, std::size_t>> path{{start.first, 0}};
        state[start.first] = State::on_path;
        while (!path.empty()) {
            const std::uint32_t item = path.back().first;
            const auto references = graph.find(item);
            if (references == graph.end() || path.back().second == references->second.size()) {
                state[item] = State::done;
                path.pop_back();
                continue;
            }
            const std::uint32_t next = references->second[path.back().second++];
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

}  // namespace

bool Has_derived_image_cycle(std::FILE* file, std::int64_t size) {
    const std::int64_t position = platform::Position(file);
    if (position < 0) return false;
    // Every meta box at the top level, and every iref box in one: libheif
    // takes one of each, and a file with more than one is damaged anyway.
    Graph graph;
    Box box;
    for (std::int64_t at = 0; Read_box(file, at, size, box); at = box.end) {
        if (std::memcmp(box.type, "meta", 4) != 0) continue;
        const std::int64_t meta_end = box.end;
        Box child;
        for (std::int64_t in = box.content + 4; Read_box(file, in, meta_end, child); in = child.end)
            if (std::memcmp(child.type, "iref", 4) == 0 && !Add_references(file, child, graph)) break;
    }
    const bool cycle = Has_cycle(graph);
    platform::Seek(file, position);
    return cycle;
}
