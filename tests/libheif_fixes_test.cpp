// HEIF files that the fixes of Debian's libheif security updates refuse,
// built from the AVIF and HEIC samples that make_format_samples.py writes:
// each is refused with a message that names it, within the CPU time and
// memory of a small file, on Linux with Debian's library as on Windows with
// ours (cmake/patches/libheif/).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/format_samples.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put_u16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void Put_u32(Bytes& out, std::uint32_t value) {
    Put_u16(out, value >> 16);
    Put_u16(out, value & 0xFFFF);
}

void Put_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
    Append(a, b);
    return a;
}

Bytes Box(const std::string& type, const Bytes& payload) {
    Bytes box;
    Put_u32(box, static_cast<std::uint32_t>(8 + payload.size()));
    Put_text(box, type);
    Append(box, payload);
    return box;
}

Bytes Full_box(const std::string& type, std::uint8_t version, const Bytes& payload) {
    Bytes body{version, 0, 0, 0};
    Append(body, payload);
    return Box(type, body);
}

std::uint32_t U32_at(const Bytes& bytes, size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

// The whole first box of a type anywhere in `file` (the samples hold each
// property once), or its payload alone.
Bytes Find_box(const Bytes& file, const std::string& type, bool payload_only = false) {
    const auto at = std::search(file.begin(), file.end(), type.begin(), type.end());
    EXPECT_NE(at, file.end()) << "no " << type << " box";
    if (at == file.end() || at - file.begin() < 4) return {};
    const size_t start = static_cast<size_t>(at - file.begin()) - 4;
    const std::uint32_t size = U32_at(file, start);
    EXPECT_LE(start + size, file.size());
    if (start + size > file.size() || size < 8) return {};
    return Bytes(file.begin() + static_cast<std::ptrdiff_t>(start + (payload_only ? 8 : 0)),
                 file.begin() + static_cast<std::ptrdiff_t>(start + size));
}

struct Item {
    std::string type;  // "hvc1", "av01" or "iden"
    Bytes data;  // coded data, none for a derived image
    std::vector<std::uint8_t> properties;  // 1-based indices into the property list
    std::vector<std::uint16_t> derived_from;  // its 'dimg' references
};

// A HEIF file of items with IDs 1, 2, ..., the last one primary, each
// item's data in the mdat box after the meta box.
Bytes Heif_file(const std::string& brand, const std::vector<Item>& items, const std::vector<Bytes>& properties) {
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
        Put_u16(ipma, id);
        ipma.push_back(static_cast<std::uint8_t>(item.properties.size()));
        for (const std::uint8_t index : item.properties) ipma.push_back(index);
        // Every item has a location, a derived image's of no extent.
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
        Append(meta, Box("iprp", Box("ipco", ipco) + Full_box("ipma", 0, ipma)));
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
        const std::uint32_t offset = U32_at(iloc, at) + data_start;
        for (int b = 0; b < 4; ++b) iloc[at + b] = static_cast<std::uint8_t>(offset >> (24 - 8 * b));
    }
    Bytes file = Box("ftyp", ftyp);
    Append(file, meta_with(iloc));
    Append(file, Box("mdat", mdat));
    return file;
}

// A bit-level view of an AV1 sequence header's payload.
struct Bits {
    std::vector<bool> bits;
    explicit Bits(const Bytes& bytes) {
        for (const std::uint8_t byte : bytes)
            for (int b = 7; b >= 0; --b) bits.push_back((byte >> b) & 1);
    }
    Bits() = default;
    std::uint32_t Read(size_t& at, int count) const {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) value = value << 1 | (at < bits.size() && bits[at++]);
        return value;
    }
    void Write(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i) & 1);
    }
};

// An AVIF sample's coded data with every sequence header declaring frames of
// `side` x `side` pixels: a reduced still-picture header (which avifenc
// writes) has no frame size of its own in the frame header, so the decoder
// makes frames of that size whatever the ispe box says.
Bytes With_av1_frame_side(const Bytes& data, std::uint32_t side) {
    Bytes out;
    const auto put_obu = [&out](std::uint8_t header, const Bytes& payload) {
        out.push_back(header);
        for (size_t size = payload.size();; size >>= 7) {
            out.push_back(static_cast<std::uint8_t>((size & 0x7F) | (size > 0x7F ? 0x80 : 0)));
            if (size <= 0x7F) break;
        }
        Append(out, payload);
    };
    for (size_t at = 0; at < data.size();) {
        const std::uint8_t header = data[at++];
        EXPECT_EQ(header & 0x06, 0x02) << "an OBU without a size field, or with an extension";
        size_t size = 0;
        for (int shift = 0; at < data.size(); shift += 7) {
            size |= size_t{data[at] & 0x7Fu} << shift;
            if (!(data[at++] & 0x80)) break;
        }
        EXPECT_LE(at + size, data.size());
        if (at + size > data.size()) return out;
        const Bytes payload(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
        if ((header >> 3 & 0x0F) != 1) {
            put_obu(header, payload);
            continue;
        }
        const Bits old_bits(payload);
        size_t read = 0;
        Bits bits;
        bits.Write(old_bits.Read(read, 4), 4);  // seq_profile, still_picture
        const std::uint32_t reduced = old_bits.Read(read, 1);
        EXPECT_EQ(reduced, 1u) << "not a reduced still-picture header";
        bits.Write(reduced, 1);
        bits.Write(old_bits.Read(read, 5), 5);  // seq_level_idx
        const int width_bits = static_cast<int>(old_bits.Read(read, 4)) + 1;
        const int height_bits = static_cast<int>(old_bits.Read(read, 4)) + 1;
        read += static_cast<size_t>(width_bits + height_bits);
        bits.Write(15, 4);
        bits.Write(15, 4);
        bits.Write(side - 1, 16);
        bits.Write(side - 1, 16);
        // The rest up to the trailing one bit, then that bit and the padding.
        size_t end = old_bits.bits.size();
        while (end > read && !old_bits.bits[end - 1]) --end;
        for (size_t b = read; b + 1 < end; ++b) bits.bits.push_back(old_bits.bits[b]);
        bits.bits.push_back(true);
        while (bits.bits.size() % 8 != 0) bits.bits.push_back(false);
        Bytes header_payload;
        size_t at_bit = 0;
        while (at_bit < bits.bits.size()) header_payload.push_back(static_cast<std::uint8_t>(bits.Read(at_bit, 8)));
        put_obu(header, header_payload);
    }
    return out;
}

// The three files that were shown to reach the program through the
// libheif that the Windows build is made from.
struct Hostile_file {
    std::string what;
    Bytes bytes;
};

std::vector<Hostile_file> Hostile_files() {
    std::vector<Hostile_file> files;
    const Bytes avif = Sample("avif-8-bit");
    const Bytes heic = Sample("heic-8-bit");
    if (avif.empty() || heic.empty()) return files;
    // Both samples hold one coded image, whose data are all of mdat.
    const Bytes av1_data = Find_box(avif, "mdat", true);
    const Bytes hevc_data = Find_box(heic, "mdat", true);
    const Bytes avif_ispe = Find_box(avif, "ispe");
    const Bytes heic_ispe = Find_box(heic, "ispe");

    // GHSA-v8qw-hwjv-44hw: 37 x 29 pixels in its header, 16384 x 16384 in its
    // AV1 data, which the decoder allocates, with libheif's copies of it.
    files.push_back({"AVIF whose coded frame is far larger than its header",
                     Heif_file("avif", {{"av01", With_av1_frame_side(av1_data, 16384), {1, 2}, {}}},
                               {avif_ispe, Find_box(avif, "av1C")})});

    // GHSA-2g6j-vhr6-6wrj: a hundred coded pictures in one image's data,
    // every one of which the HEVC decoder decodes.
    Bytes pictures;
    for (int i = 0; i < 100; ++i) Append(pictures, hevc_data);
    files.push_back({"HEIC whose HEVC data hold a hundred pictures",
                     Heif_file("heic", {{"hvc1", pictures, {1, 2}, {}}}, {heic_ispe, Find_box(heic, "hvcC")})});

    // CVE-2026-84447: the image is an identity (iden) derivation of one,
    // which is one of another, 4,000 deep: libheif followed such a chain
    // recursively, to the end of its stack at 19,990. Its reading of a file
    // of that many items takes over a minute, fixed or not, so this chain is
    // shorter: deep enough for the old library to decode through it, as the
    // fixed one does not.
    std::vector<Item> chain{{"hvc1", hevc_data, {1, 2}, {}}};
    for (std::uint16_t id = 2; id <= 4001; ++id)
        chain.push_back({"iden", {}, {1}, {static_cast<std::uint16_t>(id - 1)}});
    files.push_back({"HEIC made of a chain of 4,000 identity derivations",
                     Heif_file("heic", chain, {heic_ispe, Find_box(heic, "hvcC")})});
    return files;
}

#ifndef _WIN32
double Children_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
#endif

}  // namespace

TEST(LibheifFixes, HostileFilesAreRefusedQuickly) {
    const std::vector<Hostile_file> files = Hostile_files();
    ASSERT_EQ(files.size(), 3u) << "no AVIF and HEIC samples in " WHITEMATTE_FORMAT_SAMPLES_DIR
                                   ": ctest writes them (test format_samples) with tests/make_format_samples.py";
    for (const Hostile_file& file : files) {
        SCOPED_TRACE(file.what);
        Scratch_folder folder;
        Write_bytes(folder.path / "x.png", file.bytes);
#ifndef _WIN32
        const double cpu_before = Children_cpu_seconds();
#else
        const auto start = std::chrono::steady_clock::now();
#endif
        const Program_result run = Run_whitematte(folder.path);
#ifdef _WIN32
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
#endif
        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exit_code, 1) << run.errors;
        // The wording is the program's, whichever check refuses the file.
        EXPECT_NE(run.errors.find("whitematte: x.png: "), std::string::npos) << run.errors;
        EXPECT_EQ(Folder_names(folder.path), std::vector<std::string>{"x.png"});
#ifndef _WIN32
        EXPECT_LT(Children_cpu_seconds() - cpu_before, 10.0);
#else
        // The program's CPU time is not to be had from here: its time on the
        // clock stands in, with room for Wine (and QEMU) to start it.
        EXPECT_LT(elapsed.count(), 30.0);
#endif
        // A header of 37 x 29 pixels, and thousands of items at most.
        EXPECT_LT(run.peak_memory_kb, 512 * 1024);
    }
}
