// AVIF and HEIC files made here from the coded images of the format samples
// (tests/make_format_samples.py): how their images are made from one
// another, what that may cost, the threads their decoding takes, and the
// rotations of their alpha images, which are not applied.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "conversion/flatten.h"
#include "conversion/raster.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/files.h"
#include "tests/support/format_samples.h"
#include "tests/support/run_program.h"
#include "tests/support/threads.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> 8 * i));
}

Bytes Box(const char* type, const Bytes& content, int version_and_flags = -1) {
    Bytes out;
    Put(out, content.size() + 8 + (version_and_flags >= 0 ? 4 : 0), 4);
    out.insert(out.end(), type, type + 4);
    if (version_and_flags >= 0) Put(out, static_cast<std::uint32_t>(version_and_flags), 4);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// The box of `type` first found in `bytes`, header and all.
Bytes Box_of(const Bytes& bytes, const std::string& type) {
    const auto at = std::search(bytes.begin(), bytes.end(), type.begin(), type.end());
    EXPECT_NE(at, bytes.end()) << type;
    if (at == bytes.end()) return {};
    const auto start = at - 4;
    const std::size_t size = std::size_t{start[0]} << 24 | start[1] << 16 | start[2] << 8 | start[3];
    return Bytes(start, start + static_cast<long>(size));
}

Bytes Ispe(std::uint32_t width, std::uint32_t height) {
    Bytes content;
    Put(content, width, 4);
    Put(content, height, 4);
    return Box("ispe", content, 0);
}

Bytes Grid_data(std::uint32_t columns, std::uint32_t rows, std::uint32_t width, std::uint32_t height) {
    Bytes data = {0, 1, static_cast<std::uint8_t>(rows - 1), static_cast<std::uint8_t>(columns - 1)};
    Put(data, width, 4);
    Put(data, height, 4);
    return data;
}

struct Item {
    std::uint32_t id;
    const char* type;
    Bytes data;
    std::vector<Bytes> properties;
    bool hidden = false;
};

struct Reference {
    const char* type;
    std::uint32_t from;
    std::vector<std::uint32_t> to;
};

// A HEIF file of `items`, the last one primary, their data in one mdat box
// after the meta box; its iloc box after iinf, or before it as heif-enc
// writes it.
Bytes Heif_file(const char* brand, const std::vector<Item>& items, const std::vector<Reference>& references,
                bool iloc_first = false) {
    Bytes ftyp = {static_cast<std::uint8_t>(brand[0]), static_cast<std::uint8_t>(brand[1]),
                  static_cast<std::uint8_t>(brand[2]), static_cast<std::uint8_t>(brand[3]), 0, 0, 0, 0, 'm', 'i', 'f',
                  '1'};
    ftyp.insert(ftyp.end(), brand, brand + 4);
    ftyp = Box("ftyp", ftyp);
    Bytes hdlr = {0, 0, 0, 0, 'p', 'i', 'c', 't'};
    hdlr.resize(21);
    Bytes pitm;
    Put(pitm, items.back().id, 4);
    Bytes iinf;
    Put(iinf, items.size(), 4);
    // Each distinct property once, in the order first used.
    std::vector<Bytes> properties;
    Bytes ipma;
    Put(ipma, items.size(), 4);
    for (const Item& item : items) {
        Bytes infe;
        Put(infe, item.id, 4);
        Put(infe, 0, 2);
        infe.insert(infe.end(), item.type, item.type + 4);
        infe.push_back(0);
        const Bytes box = Box("infe", infe, item.hidden ? 0x03000001 : 0x03000000);
        iinf.insert(iinf.end(), box.begin(), box.end());
        Put(ipma, item.id, 4);
        ipma.push_back(static_cast<std::uint8_t>(item.properties.size()));
        for (const Bytes& property : item.properties) {
            auto found = std::find(properties.begin(), properties.end(), property);
            if (found == properties.end()) found = properties.insert(properties.end(), property);
            Put(ipma, 0x8000 | (found - properties.begin() + 1), 2);
        }
    }
    Bytes ipco;
    for (const Bytes& property : properties) ipco.insert(ipco.end(), property.begin(), property.end());
    Bytes iprp = Box("ipco", ipco);
    const Bytes ipma_box = Box("ipma", ipma, 0x01000001);
    iprp.insert(iprp.end(), ipma_box.begin(), ipma_box.end());
    Bytes iref;
    for (const Reference& reference : references) {
        Bytes content;
        Put(content, reference.from, 4);
        Put(content, reference.to.size(), 2);
        for (std::uint32_t to : reference.to) Put(content, to, 4);
        const Bytes box = Box(reference.type, content);
        iref.insert(iref.end(), box.begin(), box.end());
    }
    // The locations, with offsets from the mdat box's content, which is
    // found once the meta box's size is known: iloc's own size does not
    // depend on them.
    const auto meta_with = [&](std::uint64_t data_at) {
        Bytes iloc = {0x44, 0x40};
        Put(iloc, items.size(), 2);
        std::uint64_t at = data_at;
        for (const Item& item : items) {
            Put(iloc, item.id, 2);
            Put(iloc, 0, 2);
            Put(iloc, 0, 2);
            Put(iloc, 0, 4);
            Put(iloc, 1, 2);
            Put(iloc, at, 4);
            Put(iloc, item.data.size(), 4);
            at += item.data.size();
        }
        Bytes meta;
        Bytes info = Box("iinf", iinf, 0x01000000), locations = Box("iloc", iloc, 0x01000000);
        if (iloc_first) std::swap(info, locations);
        for (const Bytes& box : {Box("hdlr", hdlr, 0), Box("pitm", pitm, 0x01000000), info, locations, Box("iprp", iprp),
                                 Box("iref", iref, 0x01000000)})
            meta.insert(meta.end(), box.begin(), box.end());
        return Box("meta", meta, 0);
    };
    const std::uint64_t data_at = ftyp.size() + meta_with(0).size() + 8;
    Bytes mdat;
    for (const Item& item : items) mdat.insert(mdat.end(), item.data.begin(), item.data.end());
    Bytes file = ftyp;
    for (const Bytes& box : {meta_with(data_at), Box("mdat", mdat)}) file.insert(file.end(), box.begin(), box.end());
    return file;
}

// The coded 64 x 64 tile of the HEIC sample, which heif-enc stores as a
// grid of that one tile: its configuration and its size.
struct Tile {
    Bytes data;
    std::vector<Bytes> properties;
};

Tile Hevc_tile() {
    const Bytes sample = Sample("heic-8-bit");
    const Bytes mdat = Box_of(sample, "mdat");
    return {Bytes(mdat.begin() + 8, mdat.end()), {Box_of(sample, "hvcC"), Ispe(64, 64)}};
}

// A grid of `columns` x `rows` references to item 1, the tile, of
// `width` x `height` pixels.
Bytes Grid_of_one_tile(std::uint32_t columns, std::uint32_t rows, std::uint32_t width, std::uint32_t height) {
    const Tile tile = Hevc_tile();
    return Heif_file("heic",
                     {{1, "hvc1", tile.data, tile.properties, true},
                      {2, "grid", Grid_data(columns, rows, width, height), {Ispe(width, height)}}},
                     {{"dimg", 2, std::vector<std::uint32_t>(std::size_t{columns} * rows, 1)}});
}

// Item 1, the tile, and a chain of `links` items of `type` each made from
// the one before, the last one primary.
Bytes Chain(const char* type, std::uint32_t links) {
    const Tile tile = Hevc_tile();
    std::vector<Item> items = {{1, "hvc1", tile.data, tile.properties, true}};
    std::vector<Reference> references;
    for (std::uint32_t id = 2; id <= links + 1; ++id) {
        items.push_back({id, type, std::string(type) == "grid" ? Grid_data(1, 1, 64, 64) : Bytes{}, {Ispe(64, 64)},
                         id <= links});
        references.push_back({"dimg", id, {id - 1}});
    }
    return Heif_file("heic", items, references);
}

// A big-endian field of `bytes` at `at`, read and written.
std::uint64_t Field(const Bytes& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

void Set_field(Bytes& bytes, std::size_t at, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> 8 * (count - 1 - i));
}

std::size_t End_of_box(const Bytes& bytes, std::size_t box) { return box + Field(bytes, box, 4); }

// Where the first box of `type` starts among the boxes from `at` to `end`.
std::size_t Child_box(const Bytes& bytes, std::size_t at, std::size_t end, const char* type) {
    for (; at + 8 <= end; at = End_of_box(bytes, at))
        if (std::equal(type, type + 4, bytes.begin() + static_cast<long>(at) + 4)) return at;
    ADD_FAILURE() << "no " << type << " box";
    return end;
}

// Inserts `what` at `at`, inside the boxes that start at `boxes`, whose
// sizes grow by it.
void Insert(Bytes& file, std::size_t at, const Bytes& what, std::initializer_list<std::size_t> boxes) {
    file.insert(file.begin() + static_cast<long>(at), what.begin(), what.end());
    for (std::size_t box : boxes) Set_field(file, box, Field(file, box, 4) + what.size(), 4);
}

// `heif` with `property` added to its meta box's properties and associated,
// as essential, with its primary image or with its alpha image (the item
// that its auxl reference is from). The item data that the file holds after
// the meta box move with it.
Bytes With_property(Bytes heif, const Bytes& property, bool of_alpha) {
    const std::size_t meta = Child_box(heif, 0, heif.size(), "meta");
    const std::size_t meta_end = End_of_box(heif, meta);
    const std::size_t iprp = Child_box(heif, meta + 12, meta_end, "iprp");
    const std::size_t ipco = Child_box(heif, iprp + 8, End_of_box(heif, iprp), "ipco");
    const std::size_t ipma = Child_box(heif, iprp + 8, End_of_box(heif, iprp), "ipma");
    const std::size_t iref = Child_box(heif, meta + 12, meta_end, "iref");
    const std::size_t pitm = Child_box(heif, meta + 12, meta_end, "pitm");
    const std::size_t auxl = Child_box(heif, iref + 12, End_of_box(heif, iref), "auxl");
    const std::uint64_t item = of_alpha ? Field(heif, auxl + 8, heif[iref + 8] == 0 ? 2 : 4)
                                        : Field(heif, pitm + 12, heif[pitm + 8] == 0 ? 2 : 4);
    std::uint64_t index = 1;
    for (std::size_t at = ipco + 8; at < End_of_box(heif, ipco); at = End_of_box(heif, at)) ++index;

    // The association goes after the item's last one, its count one
    // more; then the property after the others, so that nothing inserted
    // moves what is still to be changed.
    const std::size_t ipma_ids = heif[ipma + 8] == 0 ? 2 : 4, association = (heif[ipma + 11] & 1) != 0 ? 2 : 1;
    std::size_t entry = ipma + 16;
    for (std::uint64_t left = Field(heif, ipma + 12, 4); left > 0 && Field(heif, entry, ipma_ids) != item; --left)
        entry += ipma_ids + 1 + heif.at(entry + ipma_ids) * association;
    const std::size_t count = entry + ipma_ids;
    EXPECT_EQ(Field(heif, entry, ipma_ids), item);
    Bytes value;
    Put(value, (association == 2 ? 0x8000 : 0x80) | index, association);
    Insert(heif, count + 1 + heif.at(count) * association, value, {meta, iprp, ipma});
    ++heif.at(count);
    Insert(heif, End_of_box(heif, ipco), property, {meta, iprp, ipco});

    // Every location in the file itself (construction method 0) moves by
    // what the meta box grew.
    const std::uint64_t grown = value.size() + property.size();
    const std::size_t iloc = Child_box(heif, meta + 12, End_of_box(heif, meta), "iloc");
    const int version = heif[iloc + 8];
    const int offset_bytes = heif[iloc + 12] >> 4, length_bytes = heif[iloc + 12] & 15;
    const int base_bytes = heif[iloc + 13] >> 4, index_bytes = version > 0 ? heif[iloc + 13] & 15 : 0;
    std::size_t at = iloc + 14;
    const auto take = [&](int bytes) {
        const std::size_t field = at;
        at += static_cast<std::size_t>(bytes);
        return field;
    };
    const auto move = [&](std::size_t field, int bytes) {
        if (bytes > 0) Set_field(heif, field, Field(heif, field, bytes) + grown, bytes);
    };
    const int id_bytes = version < 2 ? 2 : 4;
    for (std::uint64_t items = Field(heif, take(id_bytes), id_bytes); items > 0; --items) {
        take(id_bytes);
        const bool in_file = version == 0 || (Field(heif, take(2), 2) & 15) == 0;
        take(2);
        const std::size_t base = take(base_bytes);
        if (in_file) move(base, base_bytes);
        for (std::uint64_t extents = Field(heif, take(2), 2); extents > 0; --extents) {
            take(index_bytes);
            const std::size_t offset = take(offset_bytes);
            if (in_file && base_bytes == 0) move(offset, offset_bytes);
            take(length_bytes);
        }
    }
    return heif;
}

}  // namespace

TEST(HeifStructure, DeepChainsManyImagesAndUncoveredGridsAreRefusedBeforeLibheif) {
    const Tile tile = Hevc_tile();
    std::vector<Item> many = {{1, "hvc1", tile.data, tile.properties, false}};
    for (std::uint32_t id = 2; id <= 5000; ++id) many.push_back({id, "hvc1", tile.data, tile.properties, true});
    const std::tuple<std::string, Bytes> cases[] = {
        // libheif follows each link by recursion: 5000 of them overflowed a
        // 2 MB stack, and 2000 grids took 346 MB.
        {"damaged HEIC image (its picture is made from a chain of more than 8 images, one from another)",
         Chain("iden", 5000)},
        {"damaged HEIC image (its picture is made from a chain of more than 8 images, one from another)",
         Chain("grid", 2000)},
        {"damaged HEIC image (its picture is made from a chain of more than 8 images, one from another)",
         Chain("iden", 9)},
        // libheif's time grows with the square of the tiles.
        {"unsupported HEIC image (its picture is made from more than 1024 coded images, more than are read)",
         Grid_of_one_tile(33, 32, 33 * 64, 32 * 64)},
        {"unsupported HEIC image (its images are made from 19881 others, more than the 4096 that are read)",
         Grid_of_one_tile(141, 141, 141 * 64, 141 * 64)},
        {"unsupported HEIC image (it holds 5000 images and other items, more than the 4096 that are read)",
         Heif_file("heic", many, {})},
        // libheif leaves black where no tile lies, and refuses a tile
        // beyond the picture in its own words.
        {"damaged HEIC image (its grid's tiles do not cover its picture)", Grid_of_one_tile(1, 1, 200, 200)},
        {"damaged HEIC image (its grid's tiles do not cover its picture)", Grid_of_one_tile(2, 1, 129, 64)},
        {"damaged HEIC image (its grid has tiles beyond its picture)", Grid_of_one_tile(3, 1, 128, 64)},
        {"damaged HEIC image (its grid has tiles beyond its picture)", Grid_of_one_tile(1, 2, 64, 64)},
        {"damaged HEIC image (its grid of 2 x 2 tiles names 3)",
         Heif_file("heic",
                   {{1, "hvc1", tile.data, tile.properties, true},
                    {2, "grid", Grid_data(2, 2, 128, 128), {Ispe(128, 128)}}},
                   {{"dimg", 2, {1, 1, 1}}})},
    };
    for (const auto& [message, bytes] : cases) {
        SCOPED_TRACE(message);
        const double start = Cpu_seconds();
        EXPECT_EQ(Decode_failure(bytes), "image.png: " + message);
        EXPECT_LT(Cpu_seconds() - start, 10);
    }
#ifndef _WIN32
    // The program on a stack of 2 MB, which libheif's recursion through
    // the 5000 links overflowed.
    const Scratch_folder folder;
    Write_bytes(folder.path / "x.png", Chain("iden", 5000));
    Run_options options;
    options.in_child = [] {
        const rlimit stack{2 << 20, 2 << 20};
        if (setrlimit(RLIMIT_STACK, &stack) != 0) _exit(127);
    };
    Running_program running = Start_whitematte(folder.path, options);
    const Program_result run = Wait_for(running);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.errors, "whitematte: x.png: damaged HEIC image (its picture is made from a chain of more than 8 "
                          "images, one from another)\n");
#endif
}

TEST(HeifStructure, AnImageWithoutALocationIsRefusedInTheProgramsWords) {
    // An iloc box that lists no item: libheif says "Item has no data: Item
    // with ID 1 has no compressed data".
    const Tile tile = Hevc_tile();
    Bytes heif = Heif_file("heic", {{1, "hvc1", tile.data, tile.properties, false}}, {});
    const std::string iloc = "iloc";
    const auto at = std::search(heif.begin(), heif.end(), iloc.begin(), iloc.end());
    ASSERT_NE(at, heif.end());
    at[10] = at[11] = 0;  // the item count, after the box's version, flags and field sizes
    EXPECT_EQ(Decode_failure(heif), "image.png: damaged HEIC image (one of its images has no data)");
}

TEST(HeifStructure, ChainsAndGridsWithinTheBoundsConvert) {
    // At each bound: 8 links, and 32 x 32 tiles of 64 x 64 that cover
    // 2040 x 2048 and reach 8 beyond it.
    const std::tuple<std::uint32_t, std::uint32_t, Bytes> cases[] = {
        {64, 64, Chain("iden", 8)},
        {2040, 2048, Grid_of_one_tile(32, 32, 2040, 2048)},
    };
    const Canvas one_tile = Decode_bytes(Chain("iden", 1));
    for (const auto& [width, height, bytes] : cases) {
        const Canvas canvas = Decode_bytes(bytes);
        ASSERT_EQ(canvas.width, width);
        ASSERT_EQ(canvas.height, height);
        // Every tile is the same picture.
        const std::vector<std::uint8_t> rgb = Canvas_rgb(canvas), tile = Canvas_rgb(one_tile);
        for (std::uint32_t y = 0; y < height; y += 37)
            for (std::uint32_t x = 0; x < width; x += 41)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(rgb[(std::size_t{y} * width + x) * 3 + c], tile[((y % 64) * 64 + x % 64) * 3 + c])
                        << x << ", " << y;
    }
}

TEST(HeifStructure, ACodedFrameLargerThanItsHeaderAllowsIsRefusedBeforeItIsDecoded) {
    // AV1 sequence headers of still pictures whose frames are up to `width`
    // x `height` (12 bits for each): the reduced header that avifenc writes,
    // and a full one whose timing information holds an uvlc() of 25 leading
    // zeros, which a reader of HEVC's Exp-Golomb codes gives up on.
    const auto reduced = [](std::uint32_t width, std::uint32_t height) {
        std::vector<bool> bits;
        const auto put = [&bits](std::uint64_t value, int count) {
            for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i & 1) != 0);
        };
        put(0, 3), put(1, 1), put(1, 1), put(0, 5);  // profile 0, a still picture, reduced, level 0
        put(11, 4), put(11, 4), put(width - 1, 12), put(height - 1, 12);
        put(0, 3), put(0, 14);  // no 128 x 128 superblocks, no tools; 8-bit colour, no film grain
        return bits;
    };
    const auto full = [](std::uint32_t width, std::uint32_t height) {
        std::vector<bool> bits;
        const auto put = [&bits](std::uint64_t value, int count) {
            for (int i = count - 1; i >= 0; --i) bits.push_back((value >> i & 1) != 0);
        };
        put(0, 3), put(1, 1), put(0, 1);  // profile 0, a still picture, not reduced
        put(1, 1), put(1, 32), put(25, 32), put(1, 1);  // timing information, equal intervals
        put(0, 25), put(1, 1), put(0, 25);  // num_ticks_per_picture_minus_1
        put(0, 2), put(0, 5), put(0, 12), put(0, 5);  // one operating point, level 0
        put(11, 4), put(11, 4), put(width - 1, 12), put(height - 1, 12);
        put(0, 1), put(0, 3), put(0, 5);  // no frame IDs, superblocks or tools; no order hints
        put(1, 1), put(1, 1), put(0, 3);  // screen content tools chosen per frame; no superres, CDEF
        put(0, 7), put(0, 1);  // 8-bit colour, no description, 4:2:0; no film grain
        return bits;
    };
    using Header = std::function<std::vector<bool>(std::uint32_t, std::uint32_t)>;
    for (const auto& [kind, header] : {std::pair<const char*, Header>{"reduced", reduced}, {"full", full}})
        for (const bool iloc_first : {false, true}) {
            SCOPED_TRACE(std::string(kind) + (iloc_first ? " header, iloc before iinf" : " header, iinf before iloc"));
            const auto avif = [&, iloc_first](std::uint32_t width, std::uint32_t height) {
                std::vector<bool> bits = header(width, height);
                bits.push_back(true);  // the trailing one bit
                while (bits.size() % 8 != 0) bits.push_back(false);
                Bytes payload(bits.size() / 8);
                for (size_t b = 0; b < bits.size(); ++b)
                    if (bits[b]) payload[b / 8] |= static_cast<std::uint8_t>(0x80 >> (b % 8));
                Bytes data = {0x0a, static_cast<std::uint8_t>(payload.size())};
                data.insert(data.end(), payload.begin(), payload.end());
                return Heif_file("avif", {{1, "av01", data, {Box_of(Sample("avif-8-bit"), "av1C"), Ispe(1024, 768)}}},
                                 {}, iloc_first);
            };
            EXPECT_EQ(Decode_failure(avif(2048, 1536)),
                      "image.png: damaged AVIF image (its coded picture of 2048 x 1536 pixels "
                      "is larger than the 1024 x 768 pixels it declares)");
            EXPECT_EQ(Decode_failure(avif(1280, 700)),
                      "image.png: damaged AVIF image (its coded picture of 1280 x 700 pixels "
                      "is larger than the 1024 x 768 pixels it declares)");
            // Within the limit the header is taken, and the data, which hold
            // no picture, are then found damaged.
            const std::string within = Decode_failure(avif(1279, 768));
            EXPECT_TRUE(within.starts_with("image.png: damaged AVIF image (")) << within;
            EXPECT_EQ(within.find("larger than"), std::string::npos) << within;
        }
}

TEST(HeifThreads, DecodingTakesNoThreadButTheCallers) {
    // A grid of 1024 HEVC tiles, which libheif's own decoding spreads over
    // four threads and a libde265 worker for each tile, and an AV1 image,
    // which dav1d decodes with a thread for every core.
    const Bytes grid = Grid_of_one_tile(32, 32, 2048, 2048);
    const Bytes avif = Sample("avif-12-bit-alpha");
    for (const Bytes* bytes : {&grid, &avif}) {
        const int before = Thread_count();
        // The decoding runs on a thread of its own, counted with this one.
        EXPECT_EQ(Most_threads_during([&] {
                      for (int i = 0; i < (bytes == &avif ? 200 : 1); ++i) Decode_bytes(*bytes);
                  }),
                  before + 1);
    }
}

TEST(HeifTransformations, RotationsMirroringsAndCropsOfAlphaImagesAreNotApplied) {
    // The samples' alpha images, of 37 x 29 pixels, given a quarter turn
    // (which swaps their sides), a mirroring about either axis or a crop;
    // and a picture turned with its alpha, which libheif, told to apply no
    // transformation, refused as an unsupported colour conversion. The
    // stored colour and alpha convert, as heif-convert decodes the samples
    // themselves (avifdec reads these files so too).
    Bytes crop;
    for (std::uint32_t value : {20, 1, 16, 1, 0, 1, 0, 1}) Put(crop, value, 4);
    const Bytes turn = Box("irot", {1});
    const std::string avif = "avif-8-bit-alpha", heic = "heic-8-bit-alpha";
    const std::tuple<std::string, std::string, Bytes> cases[] = {
        {avif, "alpha-turned", With_property(Sample(avif), turn, true)},
        {avif, "alpha-mirrored", With_property(Sample(avif), Box("imir", {0}), true)},
        {avif, "alpha-mirrored-across", With_property(Sample(avif), Box("imir", {1}), true)},
        {avif, "alpha-cropped", With_property(Sample(avif), Box("clap", crop), true)},
        {avif, "both-turned", With_property(With_property(Sample(avif), turn, true), turn, false)},
        {heic, "alpha-turned", With_property(Sample(heic), turn, true)},
    };
    for (const auto& [stem, name, bytes] : cases) {
        SCOPED_TRACE(stem + ", " + name);
        Scratch_folder folder;
        Write_bytes(folder.path / (name + ".png"), bytes);
        const Program_result run = Run_whitematte(folder.path);
        EXPECT_EQ(run.errors, "");
        if (run.exit_code != 0) {
            ADD_FAILURE() << "exit status " << run.exit_code;
            continue;
        }
        EXPECT_TRUE(Read_bytes(folder.path / (name + ".jpg")) ==
                    Read_bytes(Path_of(WHITEMATTE_FORMAT_SAMPLES_DIR "/" + stem + ".jpg.expected")))
            << "not cjpeg's JPEG of the sample's pixels";
    }
}
