// HEIF files that the fixes of Debian's libheif security updates refuse,
// built from the AVIF and HEIC samples that make_format_samples.py writes:
// each is refused with a message that names it, within the CPU time and
// memory of a small file, on Linux with Debian's library as on Windows with
// ours (cmake/patches/libheif/).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/format_samples.h"
#include "tests/support/heif_boxes.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

using namespace heif_boxes;
// Overloaded below for files of images with properties of their own.
using heif_boxes::Heif_file;

// A field of `bytes` big-endian bytes at `at`, which it moves past; 0 past the end.
std::uint64_t Field(const Bytes& data, size_t& at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i, ++at) value = value << 8 | (at < data.size() ? data[at] : 0);
    return value;
}

// The boxes one after another in `data` from `at` on, each as its type and payload.
std::vector<std::pair<std::string, Bytes>> Boxes_in(const Bytes& data, size_t at) {
    std::vector<std::pair<std::string, Bytes>> boxes;
    while (data.size() - at >= 8) {
        const std::uint32_t size = Big_endian_32(&data[at]);
        if (size < 8 || size > data.size() - at) break;
        boxes.emplace_back(std::string(data.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                       data.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                           Bytes(data.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                 data.begin() + static_cast<std::ptrdiff_t>(at + size)));
        at += size;
    }
    return boxes;
}

// An image of a sample, or of a file to be made: its properties are whole boxes.
struct Image {
    std::string type;
    Bytes data;
    std::vector<Bytes> properties;
    std::vector<std::uint16_t> derived_from;
    std::uint16_t alpha_of = 0;
};

// The items of a sample by ID, as heif-enc and avifenc write them: one meta
// box, 16-bit item IDs, data in the file or in the idat box.
std::map<std::uint16_t, Image> Images_of(const Bytes& file) {
    std::map<std::uint16_t, Image> images;
    Bytes meta;
    for (const auto& [type, payload] : Boxes_in(file, 0))
        if (type == "meta") meta = payload;
    Bytes idat, iloc;
    std::vector<Bytes> ipco;
    std::vector<std::pair<std::uint16_t, std::uint8_t>> associations;
    for (const auto& [type, payload] : Boxes_in(meta, 4)) {
        if (type == "idat") idat = payload;
        if (type == "iloc") iloc = payload;
        if (type == "iinf")
            for (const auto& [infe, entry] : Boxes_in(payload, payload[0] == 0 ? 6 : 8)) {
                size_t at = 4;
                const auto id = static_cast<std::uint16_t>(Field(entry, at, 2));
                images[id].type = std::string(entry.begin() + 8, entry.begin() + 12);
            }
        if (type == "iref")
            for (const auto& [reference, entry] : Boxes_in(payload, 4)) {
                size_t at = 0;
                const auto from = static_cast<std::uint16_t>(Field(entry, at, 2));
                for (auto count = Field(entry, at, 2); count > 0; --count) {
                    const auto to = static_cast<std::uint16_t>(Field(entry, at, 2));
                    if (reference == "dimg") images[from].derived_from.push_back(to);
                    if (reference == "auxl") images[from].alpha_of = to;
                }
            }
        if (type == "iprp")
            for (const auto& [child, content] : Boxes_in(payload, 0)) {
                if (child == "ipco")
                    for (const auto& [property, body] : Boxes_in(content, 0)) ipco.push_back(Box(property, body));
                if (child != "ipma") continue;
                EXPECT_EQ(content[3] & 1, 0) << "wide property indices";
                size_t at = 4;
                for (auto entries = Field(content, at, 4); entries > 0; --entries) {
                    const auto id = static_cast<std::uint16_t>(Field(content, at, content[0] < 1 ? 2 : 4));
                    for (auto count = Field(content, at, 1); count > 0; --count)
                        associations.emplace_back(id, static_cast<std::uint8_t>(Field(content, at, 1) & 0x7F));
                }
            }
    }
    for (const auto& [id, index] : associations)
        if (index > 0 && index <= ipco.size()) images[id].properties.push_back(ipco[index - 1u]);
    const int version = iloc.empty() ? 0 : iloc[0];
    size_t at = 4;
    const auto sizes = Field(iloc, at, 2);
    const int offset_bytes = static_cast<int>(sizes >> 12), length_bytes = static_cast<int>(sizes >> 8 & 15);
    const int base_bytes = static_cast<int>(sizes >> 4 & 15), index_bytes = version > 0 ? static_cast<int>(sizes & 15) : 0;
    for (auto count = Field(iloc, at, version < 2 ? 2 : 4); count > 0; --count) {
        const auto id = static_cast<std::uint16_t>(Field(iloc, at, version < 2 ? 2 : 4));
        const auto construction = version > 0 ? Field(iloc, at, 2) & 15 : 0;
        Field(iloc, at, 2);
        const auto base = Field(iloc, at, base_bytes);
        for (auto extents = Field(iloc, at, 2); extents > 0; --extents) {
            Field(iloc, at, index_bytes);
            const auto offset = base + Field(iloc, at, offset_bytes);
            const auto length = Field(iloc, at, length_bytes);
            const Bytes& from = construction == 1 ? idat : file;
            EXPECT_LE(offset + length, from.size());
            if (offset + length > from.size()) continue;
            images[id].data.insert(images[id].data.end(), from.begin() + static_cast<std::ptrdiff_t>(offset),
                                   from.begin() + static_cast<std::ptrdiff_t>(offset + length));
        }
    }
    return images;
}

// A HEIF file of these images, the last one primary; `images[i]` gets ID i + 1.
Bytes Heif_file(const std::string& brand, const std::vector<Image>& images) {
    std::vector<Bytes> properties;
    std::vector<Item> items;
    for (const Image& image : images) {
        Item item{image.type, image.data, {}, image.derived_from, image.alpha_of};
        for (const Bytes& property : image.properties) {
            auto at = std::find(properties.begin(), properties.end(), property);
            if (at == properties.end()) at = properties.insert(at, property);
            item.properties.push_back(static_cast<std::uint8_t>(at - properties.begin() + 1));
        }
        items.push_back(item);
    }
    EXPECT_LT(properties.size(), 128u);
    return Heif_file(brand, items, properties);
}

Bytes Ispe(std::uint32_t width, std::uint32_t height) {
    Bytes size;
    Put_u32(size, width);
    Put_u32(size, height);
    return Full_box("ispe", 0, size);
}

// A grid's description, in 16-bit sizes.
Bytes Grid(int rows, int columns, std::uint32_t width, std::uint32_t height) {
    Bytes grid{0, 0, static_cast<std::uint8_t>(rows - 1), static_cast<std::uint8_t>(columns - 1)};
    Put_u16(grid, width);
    Put_u16(grid, height);
    return grid;
}

// An overlay's description: opaque black under `inputs` images, each at the
// top left corner.
Bytes Overlay(size_t inputs, std::uint32_t width, std::uint32_t height) {
    Bytes overlay{0, 0};
    for (const std::uint32_t sample : {0, 0, 0, 0xFFFF}) Put_u16(overlay, sample);
    Put_u16(overlay, width);
    Put_u16(overlay, height);
    overlay.resize(overlay.size() + 4 * inputs, 0);
    return overlay;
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

// The first OBU of `type` in AV1 data whose OBUs have size fields: its
// header byte and its payload.
std::pair<std::uint8_t, Bytes> First_obu(const Bytes& data, int type) {
    for (size_t at = 0; at < data.size();) {
        const std::uint8_t header = data[at++];
        size_t size = 0;
        for (int shift = 0; at < data.size(); shift += 7) {
            size |= size_t{data[at] & 0x7Fu} << shift;
            if (!(data[at++] & 0x80)) break;
        }
        if (size > data.size() - at) break;
        if ((header >> 3 & 0x0F) == type)
            return {header, Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                  data.begin() + static_cast<std::ptrdiff_t>(at + size))};
        at += size;
    }
    ADD_FAILURE() << "no OBU of type " << type;
    return {};
}

// Files made to reach the faults that the fixes of Debian's libheif
// security updates mend, through the libheif that the Windows build is made
// from. Each is refused, or converts to the JPEG that `like` converts to.
struct Hostile_file {
    std::string what;
    Bytes bytes;
    Bytes like;
};

std::vector<Hostile_file> Hostile_files() {
    std::vector<Hostile_file> files;
    const Bytes avif = Sample("avif-8-bit");
    const Bytes heic = Sample("heic-8-bit");
    const std::map<std::uint16_t, Image> plain = Images_of(heic);
    const std::map<std::uint16_t, Image> deep = Images_of(Sample("heic-10-bit"));
    const std::map<std::uint16_t, Image> with_alpha = Images_of(Sample("heic-8-bit-alpha"));
    // heif-enc writes a HEIC picture as a grid of 37 x 29 pixels (item 2) of
    // one coded tile of 64 x 64 (item 1); its alpha likewise (items 4 and 3).
    if (avif.empty() || plain.size() != 2 || deep.size() != 2 || with_alpha.size() != 4) return files;
    const Image& tile = plain.at(1);
    const Image& deep_tile = deep.at(1);
    // The AVIF sample holds one coded image, whose data are all of mdat.
    const Bytes av1_data = Find_box(avif, "mdat", true);
    const Bytes hevc_data = Find_box(heic, "mdat", true);
    const Bytes avif_ispe = Find_box(avif, "ispe");
    const Bytes heic_ispe = Find_box(heic, "ispe");
    const Bytes av1c = Find_box(avif, "av1C");
    const Bytes hvcc = Find_box(heic, "hvcC");
    const Image overlay{"iovl", Overlay(1, 37, 29), {Ispe(37, 29)}, {1}};

    // GHSA-v8qw-hwjv-44hw: 37 x 29 pixels in its header, 16384 x 16384 in its
    // AV1 data, which the decoder allocates, with libheif's copies of it.
    files.push_back({"AVIF whose coded frame is far larger than its header",
                     Heif_file("avif", {{"av01", With_av1_frame_side(av1_data, 16384), {1, 2}, {}}}, {avif_ispe, av1c}),
                     {}});

    // GHSA-jx54-6rm6-2cgj: the same size in a sequence header without a
    // size field after the frame, which runs to the end of the data; the
    // first scan of coded sizes stopped at such an OBU.
    const auto [header, payload] = First_obu(With_av1_frame_side(av1_data, 16384), 1);
    Bytes unsized = av1_data;
    unsized.push_back(static_cast<std::uint8_t>(header & ~2));
    Append(unsized, payload);
    files.push_back({"AVIF whose data end in a sequence header of 16384 x 16384 without a size field",
                     Heif_file("avif", {{"av01", unsized, {avif_ispe, av1c}, {}}}), {}});

    // GHSA-2g6j-vhr6-6wrj: a hundred coded pictures in one image's data,
    // every one of which the HEVC decoder decodes.
    Bytes pictures;
    for (int i = 0; i < 100; ++i) Append(pictures, hevc_data);
    files.push_back({"HEIC whose HEVC data hold a hundred pictures",
                     Heif_file("heic", {{"hvc1", pictures, {1, 2}, {}}}, {heic_ispe, hvcc}), {}});

    // CVE-2026-84447: the image is an identity (iden) derivation of one,
    // which is one of another, 4,000 and 19,990 deep: libheif followed such a
    // chain recursively, to the end of its stack at 19,990. Its reading of a
    // file of that many items takes over a minute, fixed or not, and the
    // program refuses the chain before libheif reads it; the shorter one is
    // deep enough for the old library to decode through it, as the fixed one
    // does not.
    for (const std::uint16_t depth : {4000, 19990}) {
        std::vector<Item> chain{{"hvc1", hevc_data, {1, 2}, {}}};
        for (std::uint16_t id = 2; id <= depth + 1; ++id)
            chain.push_back({"iden", {}, {1}, {static_cast<std::uint16_t>(id - 1)}});
        files.push_back({"HEIC made of a chain of " + std::to_string(depth) + " identity derivations",
                         Heif_file("heic", chain, {heic_ispe, hvcc}), {}});
    }

#ifdef _WIN32
    // CVE-2026-32882: an overlay of a 10-bit image whose alpha has 8 bits:
    // libheif read the alpha plane with the colour plane's stride, twice its
    // own, far past its end. Our libheif refuses to compose planes of two
    // bit depths; Debian's composes them into a picture unlike the stored
    // one, and libheif makes no picture of the two as heif-enc's grid.
    Image alpha = with_alpha.at(3);
    alpha.alpha_of = 1;
    for (const Bytes& property : with_alpha.at(4).properties)
        if (std::string(property.begin() + 4, property.begin() + 8) == "auxC") alpha.properties.push_back(property);
    files.push_back({"HEIC overlay of a 10-bit image with an 8-bit alpha", Heif_file("heic", {deep_tile, alpha, overlay}), {}});
#endif

    // GHSA-vv35-6hxg-95x8: libheif composed every overlay in 8 bits, copying
    // half of each row of a 10-bit image's samples as bytes; and it used an
    // image that decodes to 10 bits as the 8 bits its configuration declares.
    files.push_back({"HEIC overlay of a 10-bit image", Heif_file("heic", {deep_tile, overlay}), Sample("heic-10-bit")});
    Image declared_8 = deep_tile;
    for (Bytes& property : declared_8.properties)
        if (property.size() > 26 && std::string(property.begin() + 4, property.begin() + 8) == "hvcC")
            for (const size_t depth : {25, 26}) property[depth] &= 0xF8;
    files.push_back({"HEIC overlay of an image coded in 10 bits that declares 8",
                     Heif_file("heic", {declared_8, overlay}), {}});

    // CVE-2026-47247: a grid of 37 x 29 pixels whose one tile says it is as
    // large and decodes to 16 x 16: libheif left the rest of the grid as the
    // heap held it, and now leaves it black, as an overlay of the tile onto
    // black is.
    const Bytes small_frames = With_av1_frame_side(av1_data, 16);
    files.push_back({"AVIF grid whose tile decodes to less than it says",
                     Heif_file("avif", {{"av01", small_frames, {avif_ispe, av1c}, {}}, {"grid", Grid(1, 1, 37, 29), {avif_ispe}, {1}}}),
                     Heif_file("avif", {{"av01", small_frames, {Ispe(16, 16), av1c}, {}}, overlay})});

    // GHSA-7qm8-hj35-269r: 80 each of quarter turns, mirrorings and crops
    // on the grid's tile, which libheif applied to a tile however it was
    // told: the picture is as stored.
    Image turned = tile;
    Bytes crop;
    for (const std::uint32_t value : {32, 1, 32, 1, 0, 1, 0, 1}) Put_u32(crop, value);
    for (int i = 0; i < 80; ++i)
        for (const Bytes& property : {Box("irot", {1}), Box("imir", {0}), Box("clap", crop)})
            turned.properties.push_back(property);
    files.push_back({"HEIC whose tile is turned, mirrored and cropped 80 times each",
                     Heif_file("heic", {turned, plain.at(2)}), heic});

    // GHSA-48p4-gj45-w9v6: derived images that name the same images many
    // times. A grid of 64 x 64 pixels of 16 x 16 tiles, each saying it is
    // 4 x 4 and each the same coded 64 x 64 image, is 256 decodes; each
    // level of 16 x 16 such grids more is 256 times as many. An overlay names
    // the first 300 times; a grid of 37 x 29 has one of 16.7 million decodes
    // as a tile beyond its picture, which libheif decoded before it found it
    // outside.
    Image small_tile = tile;
    small_tile.properties = {hvcc, Ispe(4, 4)};
    const auto grid_of = [](std::uint16_t tile_id, std::uint32_t side) {
        return Image{"grid", Grid(16, 16, 64, 64), {Ispe(side, side)}, std::vector<std::uint16_t>(256, tile_id)};
    };
    files.push_back({"HEIC overlay naming a grid of 256 decodes 300 times",
                     Heif_file("heic", {small_tile, grid_of(1, 4),
                                        {"iovl", Overlay(300, 37, 29), {Ispe(37, 29)}, std::vector<std::uint16_t>(300, 2)}}),
                     {}});
    files.push_back({"HEIC grid whose second tile, of 16.7 million decodes, lies beyond its picture",
                     Heif_file("heic", {tile, small_tile, grid_of(2, 4), grid_of(3, 4), grid_of(4, 64),
                                        {"grid", Grid(1, 2, 37, 29), plain.at(2).properties, {1, 5}}}),
                     {}});
    return files;
}

}  // namespace

TEST(LibheifFixes, HostileFilesAreRefusedQuickly) {
    const std::vector<Hostile_file> files = Hostile_files();
    ASSERT_FALSE(files.empty()) << "no AVIF and HEIC samples in " WHITEMATTE_FORMAT_SAMPLES_DIR
                                    ": ctest writes them (test format_samples) with tests/make_format_samples.py";
    for (const Hostile_file& file : files) {
        SCOPED_TRACE(file.what);
        Scratch_folder folder;
        Write_bytes(folder.path / "x.png", file.bytes);
        const Program_result run = Run_whitematte(folder.path);
        EXPECT_EQ(run.signal, 0);
        if (file.like.empty()) {
            EXPECT_EQ(run.exit_code, 1) << run.errors;
            // The wording is the program's, whichever check refuses the file.
            EXPECT_NE(run.errors.find("whitematte: x.png: "), std::string::npos) << run.errors;
            EXPECT_EQ(Folder_names(folder.path), std::vector<std::string>{"x.png"});
        } else {
            EXPECT_EQ(run.exit_code, 0) << run.errors;
            Scratch_folder reference;
            Write_bytes(reference.path / "x.png", file.like);
            EXPECT_EQ(Run_whitematte(reference.path).exit_code, 0) << "the reference does not convert";
            EXPECT_TRUE(Read_bytes(folder.path / "x.jpg") == Read_bytes(reference.path / "x.jpg"))
                << "not the picture it stores";
        }
        EXPECT_LT(run.seconds, hostile_file_seconds);
        // A header of 37 x 29 pixels, and thousands of items at most.
        EXPECT_LT(run.peak_memory_kb, 512 * 1024);
    }
}
