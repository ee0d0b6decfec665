// Writing HEIF files for tests: boxes, and a file of items whose data lie
// in one mdat box.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conversion/bytes.h"

namespace heif_boxes {

using Bytes = std::vector<std::uint8_t>;

inline void Put_u16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void Put_u32(Bytes& out, std::uint32_t value) {
    Put_u16(out, value >> 16);
    Put_u16(out, value & 0xFFFF);
}

// Byte by byte: MinGW's GCC 12 misjudges a range insert here as an overflow.
inline void Put_text(Bytes& out, const std::string& text) {
    for (const char c : text) out.push_back(static_cast<std::uint8_t>(c));
}

inline void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
    Append(a, b);
    return a;
}

inline Bytes Box(const std::string& type, const Bytes& payload) {
    Bytes box;
    Put_u32(box, static_cast<std::uint32_t>(8 + payload.size()));
    Put_text(box, type);
    Append(box, payload);
    return box;
}

inline Bytes Full_box(const std::string& type, std::uint8_t version, const Bytes& payload) {
    Bytes body{version, 0, 0, 0};
    Append(body, payload);
    return Box(type, body);
}

// The whole first box of a type anywhere in `file` (a search for its name,
// which suits files that hold each box once), or its payload alone.
inline Bytes Find_box(const Bytes& file, const std::string& type, bool payload_only = false) {
    const auto at = std::search(file.begin(), file.end(), type.begin(), type.end());
    EXPECT_NE(at, file.end()) << "no " << type << " box";
    if (at == file.end() || at - file.begin() < 4) return {};
    const size_t start = static_cast<size_t>(at - file.begin()) - 4;
    const std::uint32_t size = Big_endian_32(&file[start]);
    EXPECT_LE(start + size, file.size());
    if (start + size > file.size() || size < 8) return {};
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(start + (payload_only ? 8 : 0)),
                 file.begin() + static_cast<std::ptrdiff_t>(start + size));
}

// The boxes one after another in `payload`, each whole.
inline std::vector<Bytes> Child_boxes(const Bytes& payload) {
    std::vector<Bytes> boxes;
    for (size_t at = 0; payload.size() - at >= 8;) {
        const std::uint32_t size = Big_endian_32(&payload[at]);
        EXPECT_GE(size, 8u);
        EXPECT_LE(size, payload.size() - at);
        if (size < 8 || size > payload.size() - at) break;
        boxes.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(at),
                           payload.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return boxes;
}

struct Item {
    std::string type;  // "hvc1", "av01", "grid", "iovl" or "iden"
    Bytes data;  // coded data or a grid's or overlay's description; none for an identity
    std::vector<std::uint8_t> properties;  // 1-based indices into the property list
    std::vector<std::uint16_t> derived_from;  // its 'dimg' references
    std::uint16_t alpha_of = 0;  // the image whose alpha it is ('auxl'), if any
};

// A HEIF file of items with IDs 1, 2, ..., the last one primary, each
// item's data in the mdat box after the meta box.
inline Bytes Heif_file(const std::string& brand, const std::vector<Item>& items, const std::vector<Bytes>& properties) {
    const auto count = static_cast<std::uint32_t>(items.size());
    Bytes pitm, iinf, iref, ipco, ipma, iloc_entries, mdat;
    Put_u16(pitm, count);
    Put_u16(iinf, count);
    Put_u32(ipma, count);
    std::vector<size_t> offsets;  // where the extents' offsets are in iloc_entries
    for (std::uint32_t id = 1; id <= count; ++id) {
        const Item& item = items[id - 1];
        Bytes infe;
        Put_u16(infe, id);
        Put_u16(infe, 0);
        Put_text(infe, item.type);
        infe.push_back(0);
        Append(iinf, Full_box("infe", 2, infe));
        if (!item.derived_from.empty()) {
            Bytes dimg;
            Put_u16(dimg, id);
            Put_u16(dimg, static_cast<std::uint32_t>(item.derived_from.size()));
            for (const std::uint16_t from : item.derived_from) Put_u16(dimg, from);
            Append(iref, Box("dimg", dimg));
        }
        if (item.alpha_of != 0) {
            Bytes auxl;
            Put_u16(auxl, id);
            Put_u16(auxl, 1);
            Put_u16(auxl, item.alpha_of);
            Append(iref, Box("auxl", auxl));
        }
        Put_u16(ipma, id);
        ipma.push_back(static_cast<std::uint8_t>(item.properties.size()));
        for (const std::uint8_t index : item.properties) ipma.push_back(index);
        // Every item has a location, one without data of no extent.
        Put_u16(iloc_entries, id);
        Put_u16(iloc_entries, 0);
        Put_u16(iloc_entries, item.data.empty() ? 0 : 1);
        if (!item.data.empty()) {
            offsets.push_back(iloc_entries.size());
            Put_u32(iloc_entries, static_cast<std::uint32_t>(mdat.size()));  // from the data's start for now
            Put_u32(iloc_entries, static_cast<std::uint32_t>(item.data.size()));
            Append(mdat, item.data);
        }
    }
    for (const Bytes& property : properties) Append(ipco, property);

    Bytes ftyp;
    Put_text(ftyp, brand);
    Put_u32(ftyp, 0);
    Put_text(ftyp, "mif1");
    Put_text(ftyp, brand);
    Bytes hdlr(4, 0);
    Put_text(hdlr, "pict");
    hdlr.resize(hdlr.size() + 13, 0);
    const auto meta_with = [&](const Bytes& iloc_body) {
        Bytes meta = Full_box("hdlr", 0, hdlr);
        Append(meta, Full_box("pitm", 0, pitm));
        Append(meta, Full_box("iloc", 0, iloc_body));
        Append(meta, Full_box("iinf", 0, iinf));
        if (!iref.empty()) Append(meta, Full_box("iref", 0, iref));
        Bytes iprp = Box("ipco", ipco);
        Append(iprp, Full_box("ipma", 0, ipma));
        Append(meta, Box("iprp", iprp));
        return Full_box("meta", 0, meta);
    };
    // Offsets and lengths of 4 bytes, no base offset; the meta box's size
    // does not depend on the offsets, so they are set once it is known.
    Bytes iloc{0x44, 0x00};
    Put_u16(iloc, count);
    Append(iloc, iloc_entries);
    const std::uint32_t data_start =
        static_cast<std::uint32_t>(Box("ftyp", ftyp).size() + meta_with(iloc).size() + 8);
    for (const size_t entry_at : offsets) {
        const size_t at = 4 + entry_at;
        const std::uint32_t offset = Big_endian_32(&iloc[at]) + data_start;
        for (int b = 0; b < 4; ++b) iloc[at + b] = static_cast<std::uint8_t>(offset >> (24 - 8 * b));
    }
    Bytes file = Box("ftyp", ftyp);
    Append(file, meta_with(iloc));
    Append(file, Box("mdat", mdat));
    return file;
}

}  // namespace heif_boxes
