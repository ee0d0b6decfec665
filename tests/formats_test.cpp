// WebP, GIF, BMP, ICO, TIFF, AVIF, HEIC and CMYK JPEG sources: every sample that
// make_format_samples.py writes decodes as Pillow (or ImageMagick) decodes
// it and converts to cjpeg's bytes for those pixels; GIFs, BMPs and icons
// that no encoder writes decode as the test computes; damaged, oversized and
// unsupported files are refused with words a user understands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/heif/references.h"
#include "conversion/image_decode.h"
#include "conversion/image_limits.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/files.h"
#include "tests/support/format_samples.h"
#include "tests/support/gif_writer.h"
#include "tests/support/jpeg_reader.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The samples' names without ".png"; the test fails if there are none.
std::vector<std::string> Sample_stems() {
    std::vector<std::string> stems;
    if (fs::is_directory(Samples_folder()))
        for (const std::string& name : Folder_names(Samples_folder()))
            if (name.size() > 4 && name.ends_with(".png")) stems.push_back(name.substr(0, name.size() - 4));
    EXPECT_FALSE(stems.empty()) << "no samples in " << Utf8_of(Samples_folder())
                                << ": ctest writes them (test format_samples) with tests/make_format_samples.py";
    return stems;
}

}  // namespace

TEST(DecodeFormats, EverySampleDecodesAsPillowDecodesIt) {
    for (const std::string& stem : Sample_stems()) {
        SCOPED_TRACE(stem);
        const Pixels_of expected = Read_rgba(Samples_folder() / (stem + ".rgba"));
        ASSERT_EQ(expected.rgba.size(), size_t{expected.width} * expected.height * 4);
#ifdef __i386__
        // The 32-bit programs' libjxl computes lossy (XYB) pictures with
        // other SIMD code than the 64-bit ones' and djxl's (highway has no
        // AVX2, and so no fused multiply-add, on 32-bit x86): a sample of a
        // large one may come out 1 away.
        const int tolerance = stem.starts_with("jxl-") && stem.ends_with("-lossy") ? 1 : 0;
#else
        const int tolerance = 0;
#endif
        Expect_same_pixels(Decode_bytes(Sample(stem)), expected, tolerance);
    }
}

TEST(DecodeFormats, AFolderOfEveryFormatConvertsToCjpegsBytesForThosePixels) {
    Scratch_folder folder;
    const std::vector<std::string> stems = Sample_stems();
    for (const std::string& stem : stems) Write_bytes(folder.path / (stem + ".png"), Sample(stem));
    const Program_result run = Run_whitematte(folder.path);
    EXPECT_EQ(run.exit_code, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    for (const std::string& stem : stems)
        EXPECT_EQ(Read_bytes(folder.path / (stem + ".jpg")), Read_bytes(Samples_folder() / (stem + ".jpg.expected")))
            << stem;

    // A damaged TIFF after them ends the run, named for what it is.
    Write_bytes(folder.path / "zz-scan.png", {'M', 'M', 0, '*', 0, 0, 0, 8});
    const Program_result tiff = Run_whitematte(folder.path);
    EXPECT_EQ(tiff.exit_code, 1);
    EXPECT_EQ(tiff.errors, With_line_ends("whitematte: zz-scan.png: damaged TIFF image (Can not read TIFF directory count)\n"));
    EXPECT_FALSE(fs::exists(folder.path / "zz-scan.jpg"));
}

namespace {

// What the first image of `fixture` must decode to, computed from the rules
// directly: the screen transparent, a side of it that is 0 the image's
// extent, the image drawn at its offset and clipped to the screen, its local
// table before the global one, indices beyond the table black and opaque,
// the transparent index of alpha 0.
Pixels_of Expected_gif(const Gif_fixture& fixture) {
    const Gif_image& image = fixture.images.at(0);
    Pixels_of out;
    out.width = fixture.screen_width > 0 ? fixture.screen_width : image.left + image.width;
    out.height = fixture.screen_height > 0 ? fixture.screen_height : image.top + image.height;
    out.rgba.assign(size_t{out.width} * out.height * 4, 0);
    const Bytes& table = image.local_table.empty() ? fixture.global_table : image.local_table;
    for (unsigned y = 0; y < image.height; ++y)
        for (unsigned x = 0; x < image.width; ++x) {
            const unsigned sx = image.left + x, sy = image.top + y;
            if (sx >= out.width || sy >= out.height) continue;
            const unsigned index = image.indices[y * image.width + x];
            std::uint8_t* px = out.rgba.data() + (size_t{sy} * out.width + sx) * 4;
            for (int c = 0; c < 3; ++c) px[c] = 3 * index < table.size() ? table[3 * index + c] : 0;
            px[3] = int(index) == image.transparent_index ? 0 : 255;
        }
    return out;
}

Bytes Table(unsigned colours, unsigned seed) {
    Bytes table;
    for (unsigned i = 0; i < 3 * colours; ++i) table.push_back(static_cast<std::uint8_t>(i * 37 + seed * 101 + 5));
    return table;
}

Gif_image Image_of(std::uint16_t width, std::uint16_t height, unsigned colours, unsigned seed) {
    Gif_image image;
    image.width = width;
    image.height = height;
    for (unsigned i = 0; i < unsigned{width} * height; ++i)
        image.indices.push_back(static_cast<std::uint8_t>((i * 7 + seed + i / width * 3) % colours));
    return image;
}

}  // namespace

TEST(DecodeGif, FirstImageOnTheScreenByTheRules) {
    std::vector<std::pair<std::string, Gif_fixture>> cases;
    const auto add = [&](const std::string& what, std::uint16_t screen_width, std::uint16_t screen_height,
                         Bytes global, std::vector<Gif_image> images) {
        Gif_fixture fixture;
        fixture.screen_width = screen_width;
        fixture.screen_height = screen_height;
        fixture.global_table = std::move(global);
        fixture.images = std::move(images);
        cases.emplace_back(what, fixture);
    };
    Gif_image plain = Image_of(13, 11, 16, 1);
    add("global table", 13, 11, Table(16, 1), {plain});
    Gif_image transparent = plain;
    transparent.transparent_index = 3;
    add("transparent index", 13, 11, Table(16, 1), {transparent});
    for (std::uint16_t height : {1, 2, 3, 5, 8, 9, 11, 17}) {
        Gif_image interlaced = Image_of(6, height, 16, height);
        interlaced.interlaced = true;
        add("interlaced, " + std::to_string(height) + " rows", 6, height, Table(16, 2), {interlaced});
    }
    Gif_image local = plain;
    local.local_table = Table(16, 9);
    add("local table before the global one", 13, 11, Table(16, 1), {local});
    add("local table and no global one", 13, 11, {}, {local});
    Gif_image beyond = Image_of(9, 7, 256, 4);
    add("indices beyond a two-colour table are black", 9, 7, Table(2, 3), {beyond});
    add("no colour table at all: black", 9, 7, {}, {beyond});
    Gif_image offset = Image_of(5, 4, 16, 5);
    offset.left = 3;
    offset.top = 2;
    offset.transparent_index = 0;
    add("image at an offset, the screen around it transparent", 12, 9, Table(16, 1), {offset});
    Gif_image overhanging = Image_of(10, 8, 16, 6);
    overhanging.left = 4;
    overhanging.top = 3;
    add("image beyond the screen's right and bottom edges, clipped", 9, 7, Table(16, 1), {overhanging});
    Gif_image outside = plain;
    outside.left = 20;
    add("image wholly outside the screen: all transparent", 13, 11, Table(16, 1), {outside});
    Gif_image empty;
    empty.width = 0;
    empty.indices.clear();
    add("image without pixels: all transparent", 4, 3, Table(4, 1), {empty});
    Gif_image wide = Image_of(20, 10, 16, 10);
    add("screen of 0 x 0: the image's size", 0, 0, Table(16, 1), {wide});
    add("screen of 0 x 0: the image's extent, from its offset", 0, 0, Table(16, 1), {offset});
    Gif_image tall = Image_of(6, 8, 16, 11);
    tall.left = 2;
    add("screen 0 wide: the image's right edge, its height clipped", 0, 5, Table(16, 1), {tall});
    for (int code_size : {2, 9, 10, 11}) {
        Gif_image image = Image_of(13, 11, code_size == 2 ? 4 : 16, unsigned(code_size));
        image.code_size = code_size;
        add("LZW code size " + std::to_string(code_size), 13, 11, Table(16, 1), {image});
    }
    Gif_image later = Image_of(13, 11, 16, 7);
    later.transparent_index = 1;
    later.local_table = Table(16, 8);
    add("a second image, and its transparency, change nothing", 13, 11, Table(16, 1), {plain, later});

    for (const auto& [what, fixture] : cases) {
        SCOPED_TRACE(what);
        Expect_same_pixels(Decode_bytes(Write_gif(fixture)), Expected_gif(fixture));
    }
}

TEST(DecodeGif, TheFirstImageConvertsIfItIsWholeWhateverFollowsIt) {
    Gif_fixture fixture;
    fixture.screen_width = 13;
    fixture.screen_height = 11;
    fixture.global_table = Table(16, 1);
    fixture.images = {Image_of(13, 11, 16, 1)};
    fixture.trailer = false;
    const Bytes first = Write_gif(fixture);  // ends with the first image's last block
    fixture.images.push_back(Image_of(13, 11, 16, 2));
    fixture.trailer = true;
    const Bytes both = Write_gif(fixture);
    const size_t second = first.size();  // the second image's descriptor

    Bytes extra_data = both;
    extra_data.insert(extra_data.begin() + static_cast<long>(second) - 1, {3, 0xff, 0xff, 0xff});
    Bytes corrupt_second = both;
    // Codes of 0x1ff from the second image's first one: no table entry.
    std::fill(corrupt_second.begin() + static_cast<long>(second) + 12,
              corrupt_second.begin() + static_cast<long>(second) + 20, 0xff);
    Bytes unknown_block = first;
    unknown_block.push_back(0x99);
    const std::pair<std::string, Bytes> converts[] = {
        {"two images", both},
        {"data after the first image's end code", extra_data},
        {"the second image cut short", Bytes(both.begin(), both.begin() + static_cast<long>(second) + 15)},
        {"the second image's data corrupt", corrupt_second},
        {"no trailer", Bytes(both.begin(), both.end() - 1)},
        {"a block of unknown type after the first image", unknown_block},
    };
    for (const auto& [what, bytes] : converts) {
        SCOPED_TRACE(what);
        Expect_same_pixels(Decode_bytes(bytes), Expected_gif(fixture));
    }

    const std::pair<std::string, Bytes> refused[] = {
        {"the first image cut in its data", Bytes(first.begin(), first.begin() + static_cast<long>(first.size()) / 2)},
        {"the first image without its last block", Bytes(first.begin(), first.end() - 1)},
    };
    for (const auto& [what, bytes] : refused) {
        SCOPED_TRACE(what);
        EXPECT_EQ(Decode_failure(bytes), "image.png: damaged GIF image (the file ends too early)");
    }
}

TEST(DecodeJpeg, CmykAndYcckGiveTheColoursOfInvertedCmyk) {
    // Smooth, so that JPEG's loss and YCCK's subsampling stay small.
    const int width = 24, height = 16;
    Bytes cmyk;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int value : {x * 10, y * 15, 255 - x * 5, 128 + y * 8}) cmyk.push_back(static_cast<std::uint8_t>(value));
    for (bool ycck : {false, true}) {
        SCOPED_TRACE(ycck ? "YCCK" : "CMYK");
        const Canvas image = Decode_bytes(Encode_test_jpeg(width, height, 4, cmyk, ycck));
        ASSERT_EQ(image.width, unsigned(width));
        ASSERT_EQ(image.height, unsigned(height));
        const Bytes rgb = Canvas_rgb(image);
        int worst = 0;
        for (size_t p = 0; p < size_t{width} * height; ++p) {
            const std::uint8_t* s = cmyk.data() + 4 * p;
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(rgb[3 * p + c] - (s[c] * s[3] + 127) / 255));
        }
        EXPECT_LE(worst, 8);
    }
}

TEST(DecodeDamaged, TruncatedOrCorruptWebpAndGifAreRefusedWithWhatIsWrong) {
    std::vector<std::pair<std::string, Bytes>> cases;
    for (const std::string stem : {"webp-lossy-alpha", "webp-lossless", "webp-animated", "gif-interlaced"}) {
        const Bytes whole = Sample(stem);
        const bool webp = stem.starts_with("webp");
        const std::string ends = webp ? "image.png: damaged WebP image (the file ends too early)"
                                      : "image.png: damaged GIF image (the file ends too early)";
        // A GIF's last byte is its trailer, after the image; before it, the
        // block that ends the image's data.
        const size_t last = webp ? whole.size() - 1 : whole.size() - 2;
        for (size_t length : {size_t{13}, size_t{40}, whole.size() / 2, last})
            cases.emplace_back(ends, Bytes(whole.begin(), whole.begin() + static_cast<long>(length)));
    }

    // WebP: VP8L's signature byte, the lossless image data, and a chunk that
    // claims more than the RIFF container holds.
    Bytes signature = Sample("webp-lossless");
    ASSERT_EQ(std::string(signature.begin() + 12, signature.begin() + 16), "VP8L");
    signature[20] = 0x2e;
    cases.emplace_back("image.png: damaged WebP image (invalid container)", signature);
    Bytes lossless = Sample("webp-lossless");
    std::fill(lossless.begin() + 25, lossless.begin() + 60, 0xff);
    cases.emplace_back("image.png: damaged WebP image (corrupt image data)", lossless);
    Bytes overlong = Sample("webp-lossy");
    overlong[16] = 0xff;
    overlong[17] = 0xff;
    cases.emplace_back("image.png: damaged WebP image (invalid container)", overlong);

    // GIF: a block of no known kind before the image, a code that refers to
    // no table entry, image data that end before the last pixel, a code
    // size beyond 11 bits, and a file with no image.
    Gif_fixture gif;
    gif.screen_width = 20;
    gif.screen_height = 3;
    gif.global_table = Table(4, 1);
    gif.images = {Image_of(20, 3, 4, 1)};
    Bytes unknown_block = Write_gif(gif);
    unknown_block.insert(unknown_block.begin() + 13 + 12, 0x99);
    cases.emplace_back("image.png: damaged GIF image (a block of unknown type)", unknown_block);
    const size_t data_at = 13 + 12 + 10;  // after the header, the table and the descriptor
    Bytes bad_code = Write_gif(gif);
    ASSERT_EQ(bad_code[data_at], 8);
    // The first code after the clear, 9 bits from bit 9: 0x1ff, no entry yet.
    bad_code[data_at + 3] |= 0xfe;
    bad_code[data_at + 4] |= 0x03;
    cases.emplace_back("image.png: damaged GIF image (corrupt compressed image data)", bad_code);
    Bytes too_few = Write_gif(gif);
    too_few[8] = 4;  // the screen and the image four rows high; the data hold three
    too_few[13 + 12 + 7] = 4;
    cases.emplace_back("image.png: damaged GIF image (the compressed image data ends before its last pixel)", too_few);
    Bytes wide_codes = Write_gif(gif);
    wide_codes[data_at] = 12;
    cases.emplace_back("image.png: damaged GIF image (an invalid code size)", wide_codes);
    Gif_fixture no_image = gif;
    no_image.images.clear();
    cases.emplace_back("image.png: damaged GIF image (it holds no image)", Write_gif(no_image));

    for (const auto& [message, bytes] : cases) {
        SCOPED_TRACE(message + ", " + std::to_string(bytes.size()) + " bytes");
        EXPECT_EQ(Decode_failure(bytes), message);
    }
}

TEST(Limits, WebpAndGifSizesAreCheckedFromTheHeaderAlone) {
    // A GIF of 14 bytes that claims the largest screen, and files whose size
    // needs more than a memory limit of 256 MB: refused from the header.
    Gif_fixture huge;
    huge.screen_width = 65535;
    huge.screen_height = 65535;
    huge.images.clear();
    EXPECT_EQ(Decode_failure(Write_gif(huge)),
              "image.png: the image is 65535 x 65535 pixels, and a JPEG can be at most 65500 pixels wide and high");
    // An animated WebP's canvas, as VP8X gives it, 70000 x 1000: the file
    // ends after that header.
    const Bytes vp8x = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X', 10, 0, 0, 0,
                        0x02, 0, 0, 0, 0x6f, 0x11, 0x01, 0xe7, 0x03, 0x00};
    EXPECT_EQ(Decode_failure(vp8x),
              "image.png: the image is 70000 x 1000 pixels, and a JPEG can be at most 65500 pixels wide and high");

    Set_raster_memory_limit(std::uint64_t{256} << 20);
    Gif_fixture large = huge;
    large.screen_width = 16000;
    large.screen_height = 16000;
    // The largest lossless WebP, 16383 x 16383, in its 5-byte VP8L header.
    const Bytes vp8l = {'R', 'I', 'F', 'F', 18, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L',
                        5, 0, 0, 0, 0x2f, 0xfe, 0xbf, 0xff, 0x0f, 0};
    // The same with its alpha bit set. Either way libwebp's 4 bytes a pixel
    // of ARGB come on top of a canvas of 4, not 3: a lossless image's pixels
    // carry alpha whatever its header declares.
    Bytes vp8l_alpha = vp8l;
    vp8l_alpha[24] |= 0x10;
    const std::string gif_message = Decode_failure(Write_gif(large));
    const std::string webp_message = Decode_failure(vp8l);
    const std::string webp_alpha_message = Decode_failure(vp8l_alpha);
    Set_raster_memory_limit(0);
    EXPECT_EQ(gif_message, "image.png: the image is 16000 x 16000 pixels and needs 733 MB of memory, more than "
                           "the 256 MB this computer allows for one image");
    EXPECT_EQ(webp_message, "image.png: the image is 16383 x 16383 pixels and needs 2048 MB of memory, more than "
                            "the 256 MB this computer allows for one image");
    EXPECT_EQ(webp_alpha_message, "image.png: the image is 16383 x 16383 pixels and needs 2048 MB of memory, more "
                                  "than the 256 MB this computer allows for one image");
}

TEST(DecodeUnknown, TextAndOtherFilesAreNotTakenForImages) {
    const auto with = [](std::string text, size_t length) {
        text.resize(length, '\0');
        return Bytes(text.begin(), text.end());
    };
    const Bytes cases[] = {
        with("BMW parts list\n", 30),
        with("BM\0\0\0\0\0\0\0\0\0\0\0\0\x29", 60),
        with("RIFF\x24\0\0\0WAVEfmt ", 40),
        with("GIF90a", 20),
        // An ISO media file of no image brand.
        with(std::string("\0\0\0\x18" "ftypmp42", 12), 24),
        {0, 0, 1, 0, 0, 0},
        // A JPEG 2000 codestream's SOC marker without its SIZ marker, and
        // signature boxes of neither JP2 nor JPEG XL.
        {0xff, 0x4f, 0xff, 0x52, 0, 0},
        with(std::string("\0\0\0\x0cjP  \r\n\x87\x0b", 12), 20),
        with(std::string("\0\0\0\x0cJXL \r\n\x87\x0b", 12), 20),
    };
    for (const Bytes& bytes : cases)
        EXPECT_EQ(Decode_failure(bytes), "image.png: not a PNG, JPEG, WebP, GIF, BMP, ICO, TIFF, AVIF, HEIC, JPEG XL or JPEG 2000 image");
}

namespace {

// `bytes` with the width and height of every ispe box (HEIF's image size)
// set to `side`.
Bytes With_ispe_side(Bytes bytes, std::uint32_t side) {
    const std::string ispe = "ispe";
    for (auto at = std::search(bytes.begin(), bytes.end(), ispe.begin(), ispe.end()); at != bytes.end();
         at = std::search(at + 4, bytes.end(), ispe.begin(), ispe.end()))
        for (int i = 0; i < 8; ++i) at[8 + i] = static_cast<std::uint8_t>(side >> (24 - 8 * (i % 4)));
    return bytes;
}

// A little-endian TIFF of one directory, of LONG fields with one value,
// `tags` in ascending order, and one uncompressed strip: `strip` follows
// the directory, and StripOffsets is made to point at it.
Bytes Tiff_of(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& tags, const Bytes& strip) {
    Bytes out = {'I', 'I', '*', 0, 8, 0, 0, 0};
    const std::uint32_t strip_at = 8 + 2 + 12 * static_cast<std::uint32_t>(tags.size()) + 4;
    out.insert(out.end(), {std::uint8_t(tags.size()), 0});
    for (auto [tag, value] : tags) {
        if (tag == 273) value = strip_at;
        out.insert(out.end(), {std::uint8_t(tag), std::uint8_t(tag >> 8), 4, 0, 1, 0, 0, 0});
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(value >> 8 * i));
    }
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), strip.begin(), strip.end());
    return out;
}

// `side` x `side` grey pixels in one strip that the file does not hold.
Bytes Tiff_claiming(std::uint32_t side) {
    return Tiff_of({{256, side}, {257, side}, {258, 8}, {259, 1}, {262, 1}, {273, 0}, {278, side}, {279, side * side}},
                   {});
}

}  // namespace

TEST(DecodeDamaged, TiffAvifAndHeicAreRefusedWithWhatIsWrong) {
    const auto cut = [](const std::string& stem, size_t keep_of_ten) {
        const Bytes whole = Sample(stem);
        return Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() * keep_of_ten / 10));
    };
    const auto corrupt = [](const std::string& stem, size_t from_of_ten) {
        Bytes bytes = Sample(stem);
        for (size_t i = bytes.size() * from_of_ten / 10, end = i + 40; i < end; ++i) bytes[i] ^= 0x5a;
        return bytes;
    };
    // Exact where the words are ours; where they are the library's, the
    // format and that it is damaged.
    const std::pair<std::string, Bytes> exact[] = {
        {"damaged TIFF image (Can not read TIFF directory count)", {'I', 'I', '*', 0, 8, 0, 0, 0}},
        {"damaged TIFF image (Cannot read TIFF header)", {'I', 'I', '+', 0, 8, 0, 0, 0, 0, 0}},
        {"damaged TIFF image (the file ends before its image data)", cut("tiff-rgb", 6)},
        {"damaged TIFF image (the file ends before its image data)", cut("tiff-grey", 3)},
        {"damaged AVIF image (the file ends too early)", cut("avif-8-bit", 7)},
        {"damaged AVIF image (the file ends too early)", cut("avif-12-bit-alpha", 9)},
        {"damaged HEIC image (the file ends too early)", cut("heic-8-bit-alpha", 8)},
        // An ftyp box naming AVIF as its brand, and no compatible brand.
        {"unsupported AVIF image (File does not include any supported brands)",
         [] {
             Bytes ftyp = {0, 0, 0, 0x1c, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'};
             ftyp.resize(28);
             return ftyp;
         }()},
    };
    for (const auto& [message, bytes] : exact) EXPECT_EQ(Decode_failure(bytes), "image.png: " + message);
    const std::pair<std::string, Bytes> in_words[] = {
        {"damaged TIFF image (", corrupt("tiff-rgb-lzw", 3)},
        {"damaged TIFF image (", corrupt("tiff-rgba-tiles", 3)},
        {"damaged TIFF image (", corrupt("tiff-ycbcr-jpeg", 3)},
        {"damaged TIFF image (", cut("tiff-rgb-lzw", 9)},
        {"damaged AVIF image (", corrupt("avif-10-bit", 3)},
        {"damaged HEIC image (", corrupt("heic-8-bit", 3)},
    };
    for (const auto& [start, bytes] : in_words) {
        const std::string message = Decode_failure(bytes);
        EXPECT_TRUE(message.starts_with("image.png: " + start)) << message;
        EXPECT_TRUE(message.ends_with(")")) << message;
    }
}

TEST(DecodeTiff, AFileWhoseOnlySampleIsMarkedAlphaIsReadAsGrey) {
    // One sample a pixel, and ExtraSamples calling it unassociated alpha:
    // there is no second sample to read, so the pixels are opaque grey.
    const Bytes grey = {0, 40, 80, 120, 160, 200, 240, 255, 7};
    const Canvas canvas = Decode_bytes(Tiff_of(
        {{256, 3}, {257, 3}, {258, 8}, {259, 1}, {262, 1}, {273, 0}, {277, 1}, {278, 3}, {279, 9}, {338, 2}}, grey));
    Pixels_of expected{3, 3, {}};
    for (std::uint8_t v : grey) expected.rgba.insert(expected.rgba.end(), {v, v, v, 255});
    Expect_same_pixels(canvas, expected);
}

namespace {

struct Reference {
    const char* type;
    std::uint32_t from;
    std::vector<std::uint32_t> to;
};

void Put_big_endian(Bytes& out, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> 8 * i));
}

// A file of an ftyp box and an iref box of 32-bit item IDs holding
// `references`, inside a meta box or not; a reference's header gives
// `header_size` as its size where that is not 0.
Bytes Heif_with_references(const std::vector<Reference>& references, bool in_meta, std::uint32_t header_size = 0) {
    Bytes iref = {0, 0, 0, 0, 'i', 'r', 'e', 'f', 1, 0, 0, 0};
    for (const Reference& reference : references) {
        const auto size = static_cast<std::uint32_t>(14 + 4 * reference.to.size());
        Put_big_endian(iref, header_size != 0 ? header_size : size, 4);
        iref.insert(iref.end(), reference.type, reference.type + 4);
        Put_big_endian(iref, reference.from, 4);
        Put_big_endian(iref, static_cast<std::uint32_t>(reference.to.size()), 2);
        for (std::uint32_t to : reference.to) Put_big_endian(iref, to, 4);
    }
    for (int i = 0; i < 4; ++i) iref[i] = static_cast<std::uint8_t>(iref.size() >> (24 - 8 * i));
    Bytes file = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0};
    if (in_meta) {
        Put_big_endian(file, static_cast<std::uint32_t>(12 + iref.size()), 4);
        file.insert(file.end(), {'m', 'e', 't', 'a', 0, 0, 0, 0});
    }
    file.insert(file.end(), iref.begin(), iref.end());
    return file;
}

}  // namespace

TEST(DecodeHeif, DerivedImagesMadeFromEachOtherAreFoundHoweverLongTheLoop) {
    std::vector<Reference> chain;
    for (std::uint32_t item = 1; item < 100000; ++item) chain.push_back({"dimg", item, {item + 1}});
    std::vector<Reference> loop = chain;
    loop.push_back({"dimg", 100000, {1}});
    const std::tuple<const char*, Bytes, bool> cases[] = {
        {"a chain of 100000 grids", Heif_with_references(chain, true), false},
        {"the chain's last made from its first", Heif_with_references(loop, true), true},
        {"a grid among its own tiles", Heif_with_references({{"dimg", 2, {1, 2}}}, true), true},
        {"two grids made from the same tiles", Heif_with_references({{"dimg", 3, {1, 2}}, {"dimg", 4, {1, 2}}}, true),
         false},
        {"thumbnails of each other", Heif_with_references({{"thmb", 1, {2}}, {"thmb", 2, {1}}}, true), false},
        {"a grid that is the alpha of its own tile",
         Heif_with_references({{"dimg", 2, {1}}, {"auxl", 2, {1}}}, true), true},
        {"a grid with an alpha of its own", Heif_with_references({{"dimg", 2, {1}}, {"auxl", 3, {2}}}, true), false},
        {"a reference whose header is the wrong size", Heif_with_references({{"dimg", 2, {2}}}, true, 0x40000e),
         true},
        {"a loop in an iref box outside the meta box", Heif_with_references({{"dimg", 2, {2}}}, false), false},
    };
    for (const auto& [what, bytes, loops] : cases) {
        SCOPED_TRACE(what);
        Scratch_folder folder;
        Write_bytes(folder.path / "image.png", bytes);
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(Open_file(folder.path / "image.png"), std::fclose);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fseek(file.get(), 5, SEEK_SET), 0);
        EXPECT_EQ(Has_derived_image_cycle(file.get(), static_cast<std::int64_t>(bytes.size())), loops);
        EXPECT_EQ(std::ftell(file.get()), 5) << "the position is left as it was";
    }
}

TEST(Limits, TiffAvifAndHeicSizesAreCheckedFromTheHeaderBeforeTheCanvas) {
    // 20000 x 20000 in a file of 110 bytes: refused from the header under a
    // limit; under one it fits, refused as short before its 1.6 GB is taken.
    // An AVIF of 5000 x 5000, whose decoding takes 11 bytes a pixel besides
    // the canvas: within a 32-bit program's address space, so the limit
    // decides.
    Set_raster_memory_limit(std::uint64_t{256} << 20);
    const std::string tiff = Decode_failure(Tiff_claiming(20000));
    const std::string avif = Decode_failure(With_ispe_side(Sample("avif-8-bit"), 5000));
    Set_raster_memory_limit(std::uint64_t{2} << 30);
    const std::string short_tiff = Decode_failure(Tiff_claiming(20000));
    Set_raster_memory_limit(0);
    EXPECT_EQ(tiff, "image.png: the image is 20000 x 20000 pixels and needs 1526 MB of memory, more than the "
                    "256 MB this computer allows for one image");
    EXPECT_EQ(avif, "image.png: the image is 5000 x 5000 pixels and needs 334 MB of memory, more than the "
                    "256 MB this computer allows for one image");
    EXPECT_EQ(short_tiff, "image.png: damaged TIFF image (the file ends before its image data)");
    // libheif's own bound, 32768 on either side.
    EXPECT_EQ(Decode_failure(With_ispe_side(Sample("heic-8-bit"), 60000)),
              "image.png: unsupported HEIC image (it is 60000 x 60000 pixels; libheif decodes at most 32768 on "
              "either side)");
}

namespace {

void Put16(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(value >> 8 * i));
}
void Put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> 8 * i));
}

// A BITMAPINFOHEADER (or, with masks, a BITMAPV4HEADER) and what follows
// it: `rows` already packed, bottom row first.
Bytes Dib(std::int32_t width, std::int32_t height, int bits, std::uint32_t compression, const Bytes& palette,
          const Bytes& rows, std::vector<std::uint32_t> masks = {}) {
    Bytes out;
    Put32(out, masks.empty() ? 40 : 108);
    Put32(out, static_cast<std::uint32_t>(width));
    Put32(out, static_cast<std::uint32_t>(height));
    Put16(out, 1);
    Put16(out, static_cast<std::uint32_t>(bits));
    Put32(out, compression);
    for (int i = 0; i < 3; ++i) Put32(out, 0);
    Put32(out, static_cast<std::uint32_t>(palette.size() / 4));
    Put32(out, 0);
    if (!masks.empty()) {
        masks.resize(4);
        for (std::uint32_t mask : masks) Put32(out, mask);
        out.resize(108);
    }
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

Bytes Bmp(const Bytes& dib, std::uint32_t header_and_palette) {
    Bytes out = {'B', 'M'};
    Put32(out, static_cast<std::uint32_t>(14 + dib.size()));
    Put32(out, 0);
    Put32(out, 14 + header_and_palette);
    out.insert(out.end(), dib.begin(), dib.end());
    return out;
}

// An icon of the given images, each a bitmap (Dib) or a PNG, with the
// width and height its directory gives.
Bytes Icon(const std::vector<std::tuple<int, int, Bytes>>& images) {
    Bytes out;
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, static_cast<std::uint32_t>(images.size()));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (const auto& [width, height, data] : images) {
        out.push_back(static_cast<std::uint8_t>(width));
        out.push_back(static_cast<std::uint8_t>(height));
        for (int i = 0; i < 6; ++i) out.push_back(0);
        Put32(out, static_cast<std::uint32_t>(data.size()));
        Put32(out, offset);
        offset += static_cast<std::uint32_t>(data.size());
    }
    for (const auto& image : images) out.insert(out.end(), std::get<2>(image).begin(), std::get<2>(image).end());
    return out;
}

Pixels_of Solid(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) {
    Pixels_of out{width, height, {}};
    for (std::uint32_t p = 0; p < width * height; ++p) out.rgba.insert(out.rgba.end(), rgba.begin(), rgba.end());
    return out;
}

}  // namespace

TEST(DecodeBmp, WhatNoReferenceDecoderGivesByTheRules) {
    std::vector<std::tuple<std::string, Bytes, Pixels_of>> cases;
    // Indices 0 to 255 against a palette of two colours: the rest black.
    Bytes indices;
    for (int i = 0; i < 256; ++i) indices.push_back(static_cast<std::uint8_t>(i));
    const Bytes two = {10, 20, 30, 0, 40, 50, 60, 0};
    Pixels_of beyond = Solid(256, 1, {0, 0, 0, 255});
    for (int c = 0; c < 3; ++c) {
        beyond.rgba[c] = two[2 - c];
        beyond.rgba[4 + c] = two[6 - c];
    }
    cases.emplace_back("indices beyond the palette are black", Bmp(Dib(256, 1, 8, 0, two, indices), 40 + 8), beyond);
    // Every value of 5- and 6-bit channels, scaled by v × 255 / max rounded.
    Bytes ramp;
    Pixels_of scaled{64, 1, {}};
    for (std::uint32_t v = 0; v < 64; ++v) {
        Put16(ramp, (v % 32) << 11 | v << 5 | (31 - v % 32));
        for (std::uint32_t value : {(v % 32 * 255 + 15) / 31, (v * 255 + 31) / 63, ((31 - v % 32) * 255 + 15) / 31})
            scaled.rgba.push_back(static_cast<std::uint8_t>(value));
        scaled.rgba.push_back(255);
    }
    cases.emplace_back("565 channels scaled to the nearest value",
                       Bmp(Dib(64, 1, 16, 3, {}, ramp, {0xf800, 0x7e0, 0x1f}), 108), scaled);
    // A 32-bit pixel whose channels are 1, 3 and 28 bits wide, with alpha.
    Bytes odd;
    Put32(odd, 1u << 31 | 5u << 28 | 0x0abcdefu);
    Put32(odd, 0u << 31 | 7u << 28 | 0x0ffffffu);
    Pixels_of odd_expected{2, 1, {static_cast<std::uint8_t>((0x0abcdefull * 255 + 0x7ffffff) / 0xfffffff),
                                  static_cast<std::uint8_t>((5 * 255 + 3) / 7), 0, 255, 255, 255, 0, 0}};
    cases.emplace_back("masks of 1, 3 and 28 bits",
                       Bmp(Dib(2, 1, 32, 3, {}, odd, {0x0fffffff, 0x70000000, 0, 0x80000000}), 108), odd_expected);

    // RLE8: a delta of 1 right and 1 up skips to the second row's third
    // pixel; the pixels skipped take the first colour.
    const Bytes rle = {1, 1, 0, 2, 1, 1, 1, 2, 0, 1};
    const Bytes three = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    const Pixels_of delta{3, 2, {3, 2, 1, 255, 3, 2, 1, 255, 9, 8, 7, 255, 6, 5, 4, 255, 3, 2, 1, 255, 3, 2, 1, 255}};
    cases.emplace_back("an RLE8 delta", Bmp(Dib(3, 2, 8, 1, three, rle), 40 + 12), delta);

    // Icons: an 8-bit bitmap and its mask; a 32-bit one whose alpha is all
    // 0, so the mask; one with alpha, so not the mask.
    const Bytes mask_rows = {0x80, 0, 0, 0, 0x40, 0, 0, 0};  // bottom row: (0, 1); top row: (1, 0)
    const auto icon_bitmap = [&](int bits, const Bytes& palette, const Bytes& colours) {
        Bytes dib = Dib(2, 4, bits, 0, palette, colours);
        dib.insert(dib.end(), mask_rows.begin(), mask_rows.end());
        return dib;
    };
    const Pixels_of masked{2, 2, {40, 50, 60, 255, 40, 50, 60, 0, 40, 50, 60, 0, 40, 50, 60, 255}};
    const Bytes palette = {60, 50, 40, 0};
    cases.emplace_back("an 8-bit icon's mask", Icon({{2, 2, icon_bitmap(8, palette, Bytes(8, 0))}}), masked);
    Bytes no_alpha;
    for (int p = 0; p < 4; ++p) no_alpha.insert(no_alpha.end(), {60, 50, 40, 0});
    cases.emplace_back("a 32-bit icon with alpha 0 throughout: its mask",
                       Icon({{2, 2, icon_bitmap(32, {}, no_alpha)}}), masked);
    Bytes with_alpha = no_alpha;
    with_alpha[3] = 128;
    const Pixels_of alpha{2, 2, {40, 50, 60, 0, 40, 50, 60, 0, 40, 50, 60, 128, 40, 50, 60, 0}};
    cases.emplace_back("a 32-bit icon with alpha: its alpha", Icon({{2, 2, icon_bitmap(32, {}, with_alpha)}}), alpha);

    // Choosing: the most pixels (a side of 0 counting 256), then the most
    // bits, then the first.
    const auto solid_icon = [&](int side, int bits, std::uint8_t grey) {
        const auto row_bytes = static_cast<size_t>((side * bits + 31) / 32 * 4);
        const Bytes grey_palette = {grey, grey, grey, 0};
        Bytes colours(row_bytes * static_cast<size_t>(side), 0);
        if (bits == 32)
            for (size_t i = 0; i < colours.size(); ++i) colours[i] = i % 4 == 3 ? 255 : grey;
        Bytes dib = Dib(side, 2 * side, bits, 0, bits <= 8 ? grey_palette : Bytes{}, colours);
        dib.resize(dib.size() + static_cast<size_t>((side + 31) / 32 * 4 * side), 0);
        return dib;
    };
    cases.emplace_back("the largest image", Icon({{4, 4, solid_icon(4, 8, 1)}, {0, 0, solid_icon(256, 8, 2)},
                                                   {8, 8, solid_icon(8, 32, 3)}}),
                       Solid(256, 256, {2, 2, 2, 255}));
    cases.emplace_back("of equal sizes, the deepest", Icon({{8, 8, solid_icon(8, 4, 1)}, {8, 8, solid_icon(8, 32, 2)},
                                                            {8, 8, solid_icon(8, 8, 3)}}),
                       Solid(8, 8, {2, 2, 2, 255}));
    cases.emplace_back("of equals, the first", Icon({{8, 8, solid_icon(8, 8, 1)}, {8, 8, solid_icon(8, 8, 2)}}),
                       Solid(8, 8, {1, 1, 1, 255}));

    for (const auto& [what, bytes, expected] : cases) {
        SCOPED_TRACE(what);
        Expect_same_pixels(Decode_bytes(bytes), expected);
    }
}

TEST(DecodeDamaged, BmpAndIcoAreRefusedWithWhatIsWrong) {
    std::vector<std::pair<std::string, Bytes>> cases;
    const std::string ends = "image.png: damaged BMP image (the file ends too early)";
    const std::string pixels_end = "image.png: damaged BMP image (the pixel data end too early)";
    // Cut in the header, the masks or the palette (a length), or in the
    // pixels (a length after where they start).
    struct Cut {
        std::string stem;
        std::vector<long> before_pixels, into_pixels;
    };
    for (const Cut& cut : {Cut{"bmp-core-header", {20, 30, 26 + 3 * 255}, {5}}, Cut{"bmp-16-bit-565", {40, 60}, {100}},
                           Cut{"bmp-8-bit", {60, 54 + 4 * 199}, {30}}, Cut{"bmp-rle8", {}, {9}}}) {
        const Bytes whole = Sample(cut.stem);
        ASSERT_GT(whole.size(), 14u) << cut.stem;
        const long pixels_at = whole[10] | whole[11] << 8;
        for (long length : cut.before_pixels) cases.emplace_back(ends, Bytes(whole.begin(), whole.begin() + length));
        for (long length : cut.into_pixels)
            cases.emplace_back(pixels_end, Bytes(whole.begin(), whole.begin() + pixels_at + length));
    }
    Bytes beyond = Sample("bmp-24-bit");
    beyond[10] = 0xff;
    beyond[11] = 0xff;
    cases.emplace_back("image.png: damaged BMP image (the pixel data start beyond the file's end)", beyond);
    Bytes negative = Sample("bmp-24-bit");
    negative[21] = 0x80;
    cases.emplace_back("image.png: damaged BMP image (a negative width)", negative);
    Bytes bits = Sample("bmp-24-bit");
    bits[28] = 7;
    cases.emplace_back("image.png: damaged BMP image (an invalid number of bits a pixel for its compression)", bits);
    Bytes rle_top_down = Sample("bmp-rle8");
    rle_top_down[25] = 0xff;
    rle_top_down[22] = static_cast<std::uint8_t>(-rle_top_down[22]);
    cases.emplace_back("image.png: damaged BMP image (a top-down RLE image)", rle_top_down);
    Bytes jpeg = Sample("bmp-24-bit");
    jpeg[30] = 4;
    cases.emplace_back("image.png: unsupported BMP image (it holds a JPEG)", jpeg);
    Bytes masks = Sample("bmp-16-bit-565");
    masks[54] = 0x0f;  // red 0xf80f
    cases.emplace_back("image.png: damaged BMP image (colour masks whose bits are not contiguous)", masks);

    const Bytes icon = Sample("ico-bmp");
    cases.emplace_back("image.png: damaged ICO image (the file ends too early)", Bytes(icon.begin(), icon.begin() + 30));
    Bytes far = icon;
    for (size_t entry = 0; entry < 3; ++entry) far[6 + 16 * entry + 15] = 0x7f;
    cases.emplace_back("image.png: damaged ICO image (an image starts beyond the file's end)", far);
    cases.emplace_back("image.png: damaged ICO image (the pixel data end too early)",
                       Bytes(icon.begin(), icon.end() - 200));

    for (const auto& [message, bytes] : cases) {
        SCOPED_TRACE(message + ", " + std::to_string(bytes.size()) + " bytes");
        EXPECT_EQ(Decode_failure(bytes), message);
    }
}

TEST(Limits, BmpSizeIsCheckedFromTheHeaderBeforeTheCanvas) {
    // 20000 x 20000 in 54 bytes: refused from the header under a limit
    // (within a 32-bit program's address space, so the limit decides);
    // under a limit it fits, refused as short before its 1.2 GB is taken.
    const auto tiny = [](std::int32_t side) { return Bmp(Dib(side, side, 24, 0, {}, {}), 40); };
    Set_raster_memory_limit(std::uint64_t{256} << 20);
    const std::string huge = Decode_failure(tiny(20000));
    Set_raster_memory_limit(std::uint64_t{2} << 30);
    const std::string short_file = Decode_failure(tiny(20000));
    Set_raster_memory_limit(0);
    EXPECT_EQ(huge, "image.png: the image is 20000 x 20000 pixels and needs 1145 MB of memory, more than the "
                    "256 MB this computer allows for one image");
    EXPECT_EQ(short_file, "image.png: damaged BMP image (the pixel data start beyond the file's end)");
}
