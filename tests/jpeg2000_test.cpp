// JPEG 2000 files made here from the samples of tests/make_format_samples.py
// (written by opj_compress): what their boxes declare of alpha and colour,
// files cut short, damaged or lacking tiles, sizes and tiles checked from
// the headers before OpenJPEG starts, and the one thread it decodes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "conversion/composite.h"
#include "conversion/image_limits.h"
#include "platform/platform.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/format_samples.h"
#include "tests/support/threads.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Where `text` first starts in `bytes`.
std::size_t Find(const Bytes& bytes, const std::string& text) {
    const Bytes wanted(text.begin(), text.end());
    const auto at = std::search(bytes.begin(), bytes.end(), wanted.begin(), wanted.end());
    EXPECT_NE(at, bytes.end()) << text;
    return static_cast<std::size_t>(at - bytes.begin());
}

void Set_big_endian(Bytes& bytes, std::size_t at, std::uint32_t value, int count) {
    for (int i = 0; i < count; ++i)
        bytes.at(at + static_cast<std::size_t>(i)) = static_cast<std::uint8_t>(value >> 8 * (count - 1 - i));
}

std::uint32_t Big_endian_at(const Bytes& bytes, std::size_t at, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) value = value << 8 | bytes.at(at + static_cast<std::size_t>(i));
    return value;
}

// Where the codestream's SIZ marker starts: Xsiz is 6 bytes on, then Ysiz,
// XOsiz, YOsiz, XTsiz, YTsiz.
std::size_t Siz(const Bytes& bytes) { return Find(bytes, "\xff\x4f\xff\x51") + 2; }

// `bytes` with its image (and each tile) claimed to be `side` x `side`
// pixels, in tiles of `tile` x `tile`.
Bytes With_size(Bytes bytes, std::uint32_t side, std::uint32_t tile) {
    const std::size_t siz = Siz(bytes);
    Set_big_endian(bytes, siz + 6, side, 4);
    Set_big_endian(bytes, siz + 10, side, 4);
    Set_big_endian(bytes, siz + 22, tile, 4);
    Set_big_endian(bytes, siz + 26, tile, 4);
    return bytes;
}

Bytes Cut(const std::string& stem, std::size_t keep_of_ten) {
    const Bytes whole = Sample(stem);
    return Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() * keep_of_ten / 10));
}

// A grey codestream of `side` x `side` pixels in one tile whose code-blocks
// are all empty, so that every sample is the middle grey: 5 decomposition
// levels of the reversible transform, and an empty packet for each of the
// 6 resolutions.
Bytes Flat_codestream(std::uint32_t side) {
    Bytes out = {0xff, 0x4f, 0xff, 0x51, 0, 41, 0, 0};
    for (const std::uint32_t value : {side, side, 0u, 0u, side, side, 0u, 0u})
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
    const Bytes rest = {
        0, 1, 7, 1, 1,                                         // one unsigned 8-bit component
        0xff, 0x52, 0, 12, 0, 0, 0, 1, 0, 5, 4, 4, 0, 1,       // COD
        0xff, 0x5c, 0, 19, 0x40, 8 << 3,                       // QCD, no quantisation
        9 << 3, 9 << 3, 10 << 3, 9 << 3, 9 << 3, 10 << 3, 9 << 3, 9 << 3, 10 << 3,
        9 << 3, 9 << 3, 10 << 3, 9 << 3, 9 << 3, 10 << 3,
        0xff, 0x90, 0, 10, 0, 0, 0, 0, 0, 20, 0, 1,            // SOT: tile 0, 20 bytes
        0xff, 0x93, 0, 0, 0, 0, 0, 0,                          // SOD, the empty packets
        0xff, 0xd9};
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

// The sample's straight RGBA with `change` made to each pixel.
Pixels_of Expected(const std::string& stem, const std::function<void(std::uint8_t*)>& change) {
    Pixels_of pixels = Read_rgba(Samples_folder() / (stem + ".rgba"));
    for (std::size_t at = 0; at + 4 <= pixels.rgba.size(); at += 4) change(pixels.rgba.data() + at);
    return pixels;
}

}  // namespace

TEST(DecodeJpeg2000, AlphaIsWhatTheChannelDefinitionDeclares) {
    // The RGBA sample's channel definition box (cdef) gives its fourth
    // component as opacity (1). Without the box a JP2 file declares no
    // alpha, and the fourth component is not shown; declared premultiplied
    // (2), colour comes over white as c + 255 - a.
    Bytes undeclared = Sample("jpeg2000-jp2-rgba");
    const std::size_t cdef = Find(undeclared, "cdef");
    std::copy_n("free", 4, undeclared.begin() + static_cast<long>(cdef));
    Bytes premultiplied = Sample("jpeg2000-jp2-rgba");
    // The entries: 2 count bytes, then channel, type and association, 2
    // bytes each; the fourth entry's type.
    ASSERT_EQ(Big_endian_at(premultiplied, cdef + 4 + 2 + 18, 2), 3u);
    ASSERT_EQ(Big_endian_at(premultiplied, cdef + 4 + 2 + 20, 2), 1u);
    Set_big_endian(premultiplied, cdef + 4 + 2 + 20, 2, 2);
    const std::tuple<const char*, Bytes, Pixels_of> cases[] = {
        {"no cdef box", undeclared, Expected("jpeg2000-jp2-rgba", [](std::uint8_t* p) { p[3] = 255; })},
        {"premultiplied", premultiplied, Expected("jpeg2000-jp2-rgba", [](std::uint8_t* p) {
             for (int c = 0; c < 3; ++c) p[c] = Premultiplied_over_white(p[c], p[3]);
             p[3] = 255;
         })},
    };
    for (const auto& [what, bytes, expected] : cases) {
        SCOPED_TRACE(what);
        Expect_same_pixels(Decode_bytes(bytes), expected);
    }
}

TEST(DecodeJpeg2000, ColourSpacesItCannotShowAreRefusedByName) {
    // The colour box's (colr) enumerated colour space, 4 bytes at
    // its end, set to CMYK (12) and e-sYCC (24).
    const auto with_colour_space = [](std::uint32_t space) {
        Bytes bytes = Sample("jpeg2000-jp2-rgb-lossy");
        const std::size_t colr = Find(bytes, "colr");
        Set_big_endian(bytes, colr + 7, space, 4);
        return bytes;
    };
    EXPECT_EQ(Decode_failure(with_colour_space(12)), "image.png: unsupported JPEG 2000 image (CMYK colour)");
    EXPECT_EQ(Decode_failure(with_colour_space(24)), "image.png: unsupported JPEG 2000 image (e-sYCC colour)");
}

TEST(DecodeJpeg2000, DamagedFilesAndMissingTilesAreRefusedWithWhatIsWrong) {
    // The tiled sample, 70 x 50 in tiles of 16 x 16: 5 x 4 of them, each
    // in one tile-part. Its second tile-part named as the first's tile
    // leaves tile 1 without data.
    Bytes twice = Sample("jpeg2000-jp2-tiles");
    const std::size_t first = Find(twice, "\xff\x90");
    const std::size_t second = first + Big_endian_at(twice, first + 6, 4);
    ASSERT_EQ(Big_endian_at(twice, second, 2), 0xff90u);
    ASSERT_EQ(Big_endian_at(twice, second + 4, 2), 1u);
    Set_big_endian(twice, second + 4, 0, 2);
    // The only tile-part naming a tile beyond the one there is.
    Bytes elsewhere = Sample("jpeg2000-j2k-rgb");
    Set_big_endian(elsewhere, Find(elsewhere, "\xff\x90") + 4, 5, 2);
    const std::pair<std::string, Bytes> exact[] = {
        {"damaged JPEG 2000 image (the file ends too early)", Cut("jpeg2000-j2k-rgb", 1)},
        {"damaged JPEG 2000 image (the file ends too early)", Cut("jpeg2000-j2k-rgb", 5)},
        {"damaged JPEG 2000 image (the file ends too early)", Cut("jpeg2000-j2k-rgb", 9)},
        {"damaged JPEG 2000 image (the file ends too early)", Cut("jpeg2000-jp2-rgb-lossy", 1)},
        {"damaged JPEG 2000 image (the file ends too early)", Cut("jpeg2000-jp2-rgba", 3)},
        {"damaged JPEG 2000 image (the file ends too early)", Cut("jpeg2000-jp2-rgba", 9)},
        {"damaged JPEG 2000 image (the file ends too early)", Cut("jpeg2000-jp2-tiles", 6)},
        {"damaged JPEG 2000 image (1 of its 20 tiles are missing)", twice},
        {"damaged JPEG 2000 image (its tile is missing)", elsewhere},
    };
    for (const auto& [message, bytes] : exact) EXPECT_EQ(Decode_failure(bytes), "image.png: " + message);
    // A marker of the main header, or the first tile-part's, overwritten:
    // OpenJPEG's words.
    Bytes header = Sample("jpeg2000-j2k-grey-lossy");
    Set_big_endian(header, Siz(header) + 2 + Big_endian_at(header, Siz(header) + 2, 2), 0x1234, 2);
    Bytes part = Sample("jpeg2000-j2k-rgb");
    Set_big_endian(part, Find(part, "\xff\x90"), 0, 2);
    for (const Bytes* bytes : {&header, &part}) {
        const std::string message = Decode_failure(*bytes);
        EXPECT_TRUE(message.starts_with("image.png: damaged JPEG 2000 image (")) << message;
    }
}

TEST(Limits, Jpeg2000SizesAndTilesAreCheckedFromTheHeadersBeforeOpenJpeg) {
    // The 37 x 29 sample claiming 8000 x 8000 pixels in one tile, or in
    // 3969 tiles of 128 x 128 of which it holds one: OpenJPEG would set up
    // every tile before it read any, taking 12 KB and 40 microseconds
    // each, and leave those it does not find black. Under a limit the size
    // is refused; within it, the missing tiles, before OpenJPEG starts. (A
    // size that a 32-bit program can address.)
    const Bytes one_tile = With_size(Sample("jpeg2000-j2k-rgb"), 8000, 8000);
    const Bytes many_tiles = With_size(Sample("jpeg2000-j2k-rgb"), 8000, 128);
    Set_raster_memory_limit(std::uint64_t{256} << 20);
    const std::string refused = Decode_failure(one_tile);
    Set_raster_memory_limit(std::uint64_t{8} << 30);
    const double start = Cpu_seconds();
    const std::string missing = Decode_failure(many_tiles);
    const double seconds = Cpu_seconds() - start;
    Set_raster_memory_limit(0);
    EXPECT_EQ(refused, "image.png: the image is 8000 x 8000 pixels and needs 936 MB of memory, more than the "
                       "256 MB this computer allows for one image");
    EXPECT_EQ(missing, "image.png: damaged JPEG 2000 image (3968 of its 3969 tiles are missing)");
    EXPECT_LT(seconds, 10);
    // More tiles than a tile-part can name.
    EXPECT_EQ(Decode_failure(With_size(Sample("jpeg2000-j2k-rgb"), 20000, 64)),
              "image.png: damaged JPEG 2000 image (it claims 97969 tiles, more than a JPEG 2000 file can hold)");
}

TEST(Limits, Jpeg2000SamplesAreBoundedByTheFilesSize) {
    // 16000 x 16000 grey in 102 bytes: within the memory allowed, but
    // OpenJPEG would spend 7 s on it. (A size that a 32-bit program can
    // address.)
    Set_raster_memory_limit(std::uint64_t{8} << 30);
    const double start = Cpu_seconds();
    const std::string refused = Decode_failure(Flat_codestream(16000));
    const double seconds = Cpu_seconds() - start;
    Set_raster_memory_limit(0);
    EXPECT_EQ(refused, "image.png: the image is 16000 x 16000 pixels in a file of 102 bytes, too many to decode from "
                       "so small a file in reasonable time (at most 240 million samples, or 24 for each byte of the "
                       "file)");
    EXPECT_LT(seconds, 10);
    const Canvas flat = Decode_bytes(Flat_codestream(1000));
    ASSERT_EQ(flat.width, 1000u);
    EXPECT_EQ(flat.Row(999)[3 * 999], 128);

    // Beyond a lower figure, a file may still hold 24 samples a byte of it:
    // the 37 x 29 RGB sample does, the flat grey picture does not.
    Set_most_samples_decoded(5000);
    EXPECT_EQ(Decode_bytes(Sample("jpeg2000-j2k-rgb")).width, 37u);
    EXPECT_EQ(Decode_failure(Flat_codestream(1000)),
              "image.png: the image is 1000 x 1000 pixels in a file of 102 bytes, too many to decode from so small a "
              "file in reasonable time (at most 5000 samples, or 24 for each byte of the file)");
    Set_most_samples_decoded(0);
}

TEST(Jpeg2000Threads, DecodingTakesNoThreadButTheCallersWhateverOpjNumThreadsSays) {
    // OpenJPEG starts the threads that OPJ_NUM_THREADS names when it makes
    // a decoder, and decodes the tiles on them.
    platform::Set_environment("OPJ_NUM_THREADS", "8");
    const Bytes tiles = Sample("jpeg2000-jp2-tiles");
    const int before = Thread_count();
    EXPECT_EQ(Most_threads_during([&] {
                  for (int i = 0; i < 100; ++i) Decode_bytes(tiles);
              }),
              before + 1);
    platform::Set_environment("OPJ_NUM_THREADS", nullptr);
}
