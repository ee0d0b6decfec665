// Whether a HEIF file's item references (its iref boxes) go round in a
// cycle. libheif 1.15.1 as released, which the fuzzing build is made from,
// follows such a cycle of derived images without end, starting a thread at
// each step until the process runs out of memory or of mappings; Debian's
// security update, the library the program links on Linux, refuses the file
// ("Image reference cycle"). The fuzz target skips these inputs, so that a
// campaign is not stopped by that one fault, found and reported already.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace reference_cycle_detail {

inline std::uint32_t Big_endian(const std::uint8_t* at, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

using Graph = std::map<std::uint32_t, std::vector<std::uint32_t>>;

// Adds to `graph` the derived-image (dimg) references of the iref box whose
// `size` bytes start at `box` (its size field), read as libheif 1.15 reads
// them: each reference's box header, then the item it is from, a count and
// the items it refers to, one after another to the iref box's end, whatever
// sizes the references' own headers give.
inline void Add_references(const std::uint8_t* box, std::uint64_t size, Graph& graph) {
    if (size < 12) return;
    const int id_bytes = box[8] == 0 ? 2 : 4;
    std::uint64_t at = 12;
    const auto fits = [&](std::uint64_t bytes) { return at + bytes <= size; };
    while (fits(8)) {
        const bool large = Big_endian(box + at, 4) == 1;
        const bool uuid = std::memcmp(box + at + 4, "uuid", 4) == 0;
        const bool derived = std::memcmp(box + at + 4, "dimg", 4) == 0;
        at += 8 + (large ? 8 : 0) + (uuid ? 16 : 0);
        if (!fits(id_bytes + 2)) return;
        const std::uint32_t from = Big_endian(box + at, id_bytes);
        const std::uint32_t count = Big_endian(box + at + id_bytes, 2);
        at += id_bytes + 2;
        for (std::uint32_t i = 0; i < count && fits(id_bytes); ++i, at += id_bytes)
            if (derived) graph[from].push_back(Big_endian(box + at, id_bytes));
    }
}

inline bool Reaches_itself(const Graph& graph, std::uint32_t item, std::set<std::uint32_t>& on_path,
                           std::set<std::uint32_t>& done) {
    if (on_path.count(item) != 0) return true;
    if (done.count(item) != 0) return false;
    on_path.insert(item);
    if (const auto edges = graph.find(item); edges != graph.end())
        for (std::uint32_t next : edges->second)
            if (Reaches_itself(graph, next, on_path, done)) return true;
    on_path.erase(item);
    done.insert(item);
    return false;
}

}  // namespace reference_cycle_detail

// Every place "iref" is found with a box size before it that fits is read as
// an iref box, so that no cycle is missed for where the box lies.
inline bool Has_reference_cycle(const std::vector<std::uint8_t>& file) {
    using namespace reference_cycle_detail;
    Graph graph;
    for (size_t at = 4; at + 4 <= file.size(); ++at) {
        if (std::memcmp(file.data() + at, "iref", 4) != 0) continue;
        // A size of 0 (to the end of the file) or 1 (a 64-bit size follows)
        // is taken as the rest of the file.
        const std::uint64_t rest = file.size() - (at - 4);
        std::uint32_t size = Big_endian(file.data() + at - 4, 4);
        if (size == 0 || size == 1) size = static_cast<std::uint32_t>(rest);
        if (size <= rest) Add_references(file.data() + at - 4, size, graph);
    }
    std::set<std::uint32_t> on_path, done;
    for (const auto& [item, edges] : graph)
        if (Reaches_itself(graph, item, on_path, done)) return true;
    return false;
}
