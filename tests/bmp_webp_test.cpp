// BMP, ICO and WebP files that the reference decoders (Pillow, ImageMagick,
// libwebp's dwebp) read otherwise than a first reading of the format would:
// a bitmap's unused alpha mask, a bitmap cut in its last row, a lossless
// WebP whose pixels carry alpha its header does not declare; and the words
// of what is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "conversion/bmp/decode.h"
#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/gif/decode.h"
#include "conversion/ico/decode.h"
#include "conversion/webp/decode.h"
#include "tests/support/decode_bytes.h"

#ifndef _WIN32
#include <cerrno>
#include <unistd.h>
#endif

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put16(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 2; ++i) out.push_back(static_cast<std::uint8_t>(value >> 8 * i));
}
void Put32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> 8 * i));
}

// A bottom-up BMP with a header of `header_size` bytes (40, 108 or 124),
// its palette and its rows as given; a V4 or V5 header holds `masks`.
Bytes Bmp(std::uint32_t header_size, std::int32_t width, std::int32_t height, int bits, std::uint32_t compression,
          const std::vector<std::uint32_t>& masks, const Bytes& palette, const Bytes& rows) {
    Bytes out = {'B', 'M'};
    Put32(out, static_cast<std::uint32_t>(14 + header_size + palette.size() + rows.size()));
    Put32(out, 0);
    Put32(out, static_cast<std::uint32_t>(14 + header_size + palette.size()));
    Put32(out, header_size);
    Put32(out, static_cast<std::uint32_t>(width));
    Put32(out, static_cast<std::uint32_t>(height));
    Put16(out, 1);
    Put16(out, static_cast<std::uint32_t>(bits));
    Put32(out, compression);
    for (int i = 0; i < 3; ++i) Put32(out, 0);
    Put32(out, static_cast<std::uint32_t>(palette.size() / 4));
    Put32(out, 0);
    for (std::uint32_t mask : masks) Put32(out, mask);
    out.resize(14 + header_size, 0);
    out.insert(out.end(), palette.begin(), palette.end());
    out.insert(out.end(), rows.begin(), rows.end());
    return out;
}

void Expect_rgb(const Canvas& got, std::uint32_t width, std::uint32_t height, const Bytes& rgb) {
    ASSERT_EQ(got.width, width);
    ASSERT_EQ(got.height, height);
    EXPECT_EQ(Canvas_rgb(got), rgb);
}

// Bits written from each byte's lowest bit up, as VP8L reads them.
struct Bit_writer {
    Bytes bytes;
    int used = 8;

    void Put(std::uint32_t value, int bits) {
        for (int i = 0; i < bits; ++i) {
            if (used == 8) {
                bytes.push_back(0);
                used = 0;
            }
            bytes.back() = static_cast<std::uint8_t>(bytes.back() | ((value >> i) & 1) << used++);
        }
    }
    // A simple prefix code of one 8-bit symbol, which takes no bits a pixel.
    void One_symbol(std::uint32_t symbol) { Put(1, 1), Put(0, 1), Put(1, 1), Put(symbol, 8); }
};

// A lossless WebP, 4 x 2, whose palette holds three colours and whose rows
// use indices 0 to 3: the fourth lies beyond the palette, where libwebp
// gives transparent black. The header's alpha bit is `declares_alpha`.
Bytes Lossless_webp_past_its_palette(bool declares_alpha, Bytes& expected_rgb) {
    constexpr std::uint8_t red = 40, green = 90, blue = 20;
    Bit_writer bits;
    bits.Put(0x2f, 8);
    bits.Put(4 - 1, 14);
    bits.Put(2 - 1, 14);
    bits.Put(declares_alpha ? 1 : 0, 1);
    bits.Put(0, 3);
    // The colour-indexing transform and its palette, an image of 3 x 1
    // whose entries are each the sum of the stored ones up to it: colours
    // 1, 2 and 3 times (red, green, blue), opaque by alphas 255, 0, 0.
    bits.Put(1, 1);
    bits.Put(3, 2);
    bits.Put(3 - 1, 8);
    bits.Put(0, 1);  // no colour cache
    bits.One_symbol(green);
    bits.One_symbol(red);
    bits.One_symbol(blue);
    bits.Put(1, 1), bits.Put(1, 1), bits.Put(1, 1), bits.Put(0, 8), bits.Put(255, 8);  // alpha: 0 or 255, a bit each
    bits.One_symbol(0);                                                                 // distances
    bits.Put(1, 1), bits.Put(0, 1), bits.Put(0, 1);                                     // the palette's alphas
    // The image: no more transforms, no colour cache, one group of codes;
    // each row one packed pixel of four 2-bit indices, 0 to 3.
    bits.Put(0, 1);
    bits.Put(0, 1);
    bits.Put(0, 1);
    bits.One_symbol(0 | 1 << 2 | 2 << 4 | 3 << 6);
    for (int code = 0; code < 4; ++code) bits.One_symbol(0);
    bits.Put(0, 32);

    Bytes out = {'R', 'I', 'F', 'F'};
    const std::uint32_t chunk = static_cast<std::uint32_t>(bits.bytes.size());
    Put32(out, 4 + 8 + chunk + chunk % 2);
    out.insert(out.end(), {'W', 'E', 'B', 'P', 'V', 'P', '8', 'L'});
    Put32(out, chunk);
    out.insert(out.end(), bits.bytes.begin(), bits.bytes.end());
    if (chunk % 2 != 0) out.push_back(0);

    expected_rgb.clear();
    for (int y = 0; y < 2; ++y) {
        for (int i = 1; i <= 3; ++i)
            for (std::uint8_t c : {red, green, blue}) expected_rgb.push_back(static_cast<std::uint8_t>(i * c));
        expected_rgb.insert(expected_rgb.end(), {255, 255, 255});
    }
    return out;
}

}  // namespace

TEST(DecodeBmp, AnAlphaMaskCountsOnlyForPixelsStoredByTheirMasks) {
    // Two 32-bit pixels whose fourth bytes are 0 and 128, under V4 and V5
    // headers that hold an alpha mask: uncompressed (BI_RGB), they are
    // opaque, as Pillow and ImageMagick read them; with BI_BITFIELDS the
    // masks, alpha too, say what the bytes are.
    const Bytes rows = {30, 20, 10, 0, 60, 50, 40, 128};
    const std::vector<std::uint32_t> masks = {0xff0000, 0xff00, 0xff, 0xff000000};
    const Bytes opaque = {10, 20, 30, 40, 50, 60};
    const Bytes composited = {255, 255, 255, Over_white(40, 128), Over_white(50, 128), Over_white(60, 128)};
    const std::vector<std::tuple<std::string, Bytes, Bytes>> cases = {
        {"V4, BI_RGB", Bmp(108, 2, 1, 32, 0, masks, {}, rows), opaque},
        {"V5, BI_RGB", Bmp(124, 2, 1, 32, 0, masks, {}, rows), opaque},
        {"V5, BI_RGB, 16 bits", Bmp(124, 2, 1, 16, 0, {0x7c00, 0x3e0, 0x1f, 0x8000}, {}, {0x1f, 0x00, 0x00, 0x7c}),
         {0, 0, 255, 255, 0, 0}},
        {"V5, BI_BITFIELDS", Bmp(124, 2, 1, 32, 3, masks, {}, rows), composited},
    };
    for (const auto& [what, bytes, rgb] : cases) {
        SCOPED_TRACE(what);
        Expect_rgb(Decode_bytes(bytes), 2, 1, rgb);
    }
}

TEST(DecodeBmp, AFileCutInsideItsLastRowIsRefusedButMissingPaddingIsNot) {
    // Three pixels a row, two rows, at each depth: the file cut one byte
    // before the last stored row's pixels end is refused; one that lacks
    // only that row's padding converts to the whole file's pixels.
    for (int bits : {1, 4, 8, 16, 24, 32}) {
        SCOPED_TRACE(std::to_string(bits) + " bits a pixel");
        const std::size_t pixel_bytes = (3 * static_cast<std::size_t>(bits) + 7) / 8;
        const std::size_t row_bytes = (pixel_bytes + 3) / 4 * 4;
        Bytes rows(2 * row_bytes, 0);
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (i % row_bytes < pixel_bytes) rows[i] = static_cast<std::uint8_t>(37 * i + 11);
        const Bytes palette = bits <= 8 ? Bytes{10, 20, 30, 0, 40, 50, 60, 0} : Bytes{};
        const Bytes whole = Bmp(40, 3, 2, bits, 0, {}, palette, rows);
        const auto cut = [&](std::size_t length) { return Bytes(whole.begin(), whole.begin() + static_cast<long>(length)); };
        const std::size_t pixels_end = whole.size() - row_bytes + pixel_bytes;
        if (pixels_end < whole.size()) {
            EXPECT_EQ(Canvas_rgb(Decode_bytes(cut(pixels_end))), Canvas_rgb(Decode_bytes(whole)));
        }
        EXPECT_EQ(Decode_failure(cut(pixels_end - 1)), "image.png: damaged BMP image (the pixel data end too early)");
    }
}

TEST(DecodeWebp, ALosslessImageGivesTheAlphaOfItsPixelsWhateverItsHeaderDeclares) {
    // As libwebp's RGBA decoding (dwebp -pam) gives them: the index beyond
    // the palette is transparent, so white, not black.
    for (bool declares_alpha : {false, true}) {
        SCOPED_TRACE(declares_alpha ? "alpha declared" : "no alpha declared");
        Bytes rgb;
        const Bytes webp = Lossless_webp_past_its_palette(declares_alpha, rgb);
        Expect_rgb(Decode_bytes(webp), 4, 2, rgb);
    }
}

TEST(DecodeDamaged, AnIconsBitmapIsRefusedAsADamagedIcon) {
    // An icon of one 2 x 2 8-bit bitmap, and the same with its image's
    // header made unknown, and cut inside its pixels.
    Bytes bitmap = Bmp(40, 2, 4, 8, 0, {}, {10, 20, 30, 0}, Bytes(8 + 8, 0));
    bitmap.erase(bitmap.begin(), bitmap.begin() + 14);
    Bytes icon;
    Put16(icon, 0);
    Put16(icon, 1);
    Put16(icon, 1);
    icon.insert(icon.end(), {2, 2, 0, 0, 1, 0, 8, 0});
    Put32(icon, static_cast<std::uint32_t>(bitmap.size()));
    Put32(icon, 6 + 16);
    icon.insert(icon.end(), bitmap.begin(), bitmap.end());
    ASSERT_EQ(Canvas_rgb(Decode_bytes(icon)), (Bytes{30, 20, 10, 30, 20, 10, 30, 20, 10, 30, 20, 10}));
    Bytes unknown = icon;
    unknown[6 + 16] = 41;
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"image.png: damaged ICO image (an image that is neither a bitmap nor a PNG)", unknown},
        {"image.png: damaged ICO image (the pixel data end too early)", Bytes(icon.begin(), icon.end() - 12)},
    };
    for (const auto& [message, bytes] : cases) EXPECT_EQ(Decode_failure(bytes), message);
}

#ifndef _WIN32
TEST(DecodeDamaged, AFileThatCannotBeReadAgainFromItsStartSaysWhy) {
    // The decoders that read a file again from its start, given one that
    // cannot seek (a pipe): the system's reason, not a guess at it.
    using Decoder = Canvas (*)(std::FILE*, const std::string&);
    const std::vector<std::pair<const char*, Decoder>> decoders = {
        {"BMP", Decode_bmp}, {"ICO", Decode_ico}, {"WebP", Decode_webp}, {"GIF", Decode_gif}};
    for (const auto& [format, decode] : decoders) {
        SCOPED_TRACE(format);
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], "BM", 2), 2);
        close(ends[1]);
        std::FILE* file = fdopen(ends[0], "rb");
        ASSERT_NE(file, nullptr);
        std::string message = "(decoded without error)";
        try {
            decode(file, "image.png");
        } catch (const Conversion_failure& failure) {
            message = failure.what();
        }
        std::fclose(file);
        EXPECT_EQ(message, std::string("image.png: cannot read: ") + std::strerror(ESPIPE));
    }
}
#endif
