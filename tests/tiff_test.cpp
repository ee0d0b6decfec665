// TIFF decoding of what libtiff's RGBA reader gets wrong or refuses: grey of
// any depth, 16-bit CMYK, CMYK with alpha, extra samples read by what their
// tag says, tiles; and of damage and hostile JPEG data that it would convert:
// codec warnings, scans beyond the JPEG budget, libtiff's environment
// variables. Fixtures are written here through libtiff into memory.
#include <gtest/gtest.h>

#include <tiffio.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "platform/platform.h"
#include "tests/support/decode_bytes.h"
#include "tests/support/files.h"
#include "tests/support/png_writer.h"
#include "tests/support/run_program.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A growing file in memory that libtiff writes.
struct Memory_file {
    Bytes bytes;
    size_t at = 0;
};

tmsize_t Memory_read(thandle_t handle, void* data, tmsize_t size) {
    auto* file = static_cast<Memory_file*>(handle);
    const size_t count = std::min(static_cast<size_t>(size), file->bytes.size() - std::min(file->at, file->bytes.size()));
    if (count > 0) std::memcpy(data, file->bytes.data() + file->at, count);
    file->at += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t Memory_write(thandle_t handle, void* data, tmsize_t size) {
    auto* file = static_cast<Memory_file*>(handle);
    const size_t end = file->at + static_cast<size_t>(size);
    if (file->bytes.size() < end) file->bytes.resize(end);
    std::memcpy(file->bytes.data() + file->at, data, static_cast<size_t>(size));
    file->at += static_cast<size_t>(size);
    return size;
}

toff_t Memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<Memory_file*>(handle);
    const std::uint64_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->bytes.size() : 0;
    file->at = static_cast<size_t>(base + offset);
    return file->at;
}

int Memory_close(thandle_t) { return 0; }
toff_t Memory_size(thandle_t handle) { return static_cast<Memory_file*>(handle)->bytes.size(); }
int Memory_map(thandle_t, void**, toff_t*) { return 0; }
void Memory_unmap(thandle_t, void*, toff_t) {}

// What a fixture declares; its samples come from a function of the pixel.
struct Fixture {
    std::uint32_t width = 23, height = 11;
    std::uint16_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK, compression = COMPRESSION_NONE;
    std::uint16_t planar = PLANARCONFIG_CONTIG, predictor = PREDICTOR_NONE, format = SAMPLEFORMAT_UINT;
    std::vector<std::uint16_t> extra_samples;  // none: no ExtraSamples tag
    std::uint32_t tile = 0;                    // the tiles' side; 0: strips
    std::uint32_t rows_per_strip = 4;
    bool big = false;  // BigTIFF
    std::function<void(TIFF*)> more_tags = [](TIFF*) {};
};

using Sample_of = std::function<unsigned(std::uint32_t x, std::uint32_t y, unsigned s)>;

// A pattern of every value of a `bits`-bit sample.
Sample_of Pattern(unsigned bits) {
    return [bits](std::uint32_t x, std::uint32_t y, unsigned s) {
        return static_cast<unsigned>((x * 2654435761u + y * 40503u + s * 977u) >> 7) & ((1u << bits) - 1);
    };
}

// `rows` rows of `columns` pixels from (x0, y0) of `planes` samples each
// (`first` the first), packed as libtiff takes them; 0 beyond the image.
Bytes Pack(const Fixture& f, const Sample_of& sample, std::uint32_t x0, std::uint32_t y0, std::uint32_t columns,
           std::uint32_t rows, unsigned first, unsigned planes) {
    Bytes out;
    for (std::uint32_t y = y0; y < y0 + rows; ++y) {
        std::uint32_t bit_buffer = 0;
        unsigned bit_count = 0;
        for (std::uint32_t x = x0; x < x0 + columns; ++x)
            for (unsigned s = first; s < first + planes; ++s) {
                const unsigned v = x < f.width && y < f.height ? sample(x, y, s) : 0;
                if (f.bits == 16 || f.bits == 32) {
                    const std::uint32_t value32 = v;
                    const std::uint16_t value16 = static_cast<std::uint16_t>(v);
                    const auto* bytes = f.bits == 16 ? reinterpret_cast<const std::uint8_t*>(&value16)
                                                     : reinterpret_cast<const std::uint8_t*>(&value32);
                    out.insert(out.end(), bytes, bytes + f.bits / 8);
                    continue;
                }
                bit_buffer = bit_buffer << f.bits | v;
                for (bit_count += f.bits; bit_count >= 8; bit_count -= 8)
                    out.push_back(static_cast<std::uint8_t>(bit_buffer >> (bit_count - 8)));
            }
        if (bit_count > 0) out.push_back(static_cast<std::uint8_t>(bit_buffer << (8 - bit_count)));
    }
    return out;
}

// The fixture written by libtiff, its codec compressing it; `raw`, if
// given, is written as every strip's data instead, as it stands.
Bytes Write_tiff(const Fixture& f, const Sample_of& sample, const Bytes& raw = {}) {
    Memory_file file;
    TIFF* tiff = TIFFClientOpen("fixture.tif", f.big ? "w8" : "w", &file, Memory_read, Memory_write, Memory_seek,
                                Memory_close, Memory_size, Memory_map, Memory_unmap);
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, f.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, f.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, f.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, f.samples);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, f.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, f.compression);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, f.planar);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, f.format);
    if (f.predictor != PREDICTOR_NONE) TIFFSetField(tiff, TIFFTAG_PREDICTOR, f.predictor);
    if (!f.extra_samples.empty())
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(f.extra_samples.size()),
                     f.extra_samples.data());
    f.more_tags(tiff);
    const bool separate = f.planar == PLANARCONFIG_SEPARATE;
    const unsigned planes = separate ? f.samples : 1, per_plane = separate ? 1 : f.samples;
    bool written = true;
    if (f.tile > 0) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, f.tile);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, f.tile);
        for (unsigned p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < f.height; y += f.tile)
                for (std::uint32_t x = 0; x < f.width; x += f.tile) {
                    Bytes data = Pack(f, sample, x, y, f.tile, f.tile, p, per_plane);
                    const std::uint32_t tile = TIFFComputeTile(tiff, x, y, 0, static_cast<std::uint16_t>(p));
                    written = written &&
                              TIFFWriteEncodedTile(tiff, tile, data.data(), static_cast<tmsize_t>(data.size())) >= 0;
                }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, f.rows_per_strip);
        for (unsigned p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < f.height; y += f.rows_per_strip) {
                const std::uint32_t strip = TIFFComputeStrip(tiff, y, static_cast<std::uint16_t>(p));
                if (!raw.empty()) {
                    written = written && TIFFWriteRawStrip(tiff, strip, const_cast<std::uint8_t*>(raw.data()),
                                                           static_cast<tmsize_t>(raw.size())) >= 0;
                    continue;
                }
                Bytes data = Pack(f, sample, 0, y, f.width, std::min(f.rows_per_strip, f.height - y), p, per_plane);
                written = written &&
                          TIFFWriteEncodedStrip(tiff, strip, data.data(), static_cast<tmsize_t>(data.size())) >= 0;
            }
    }
    EXPECT_TRUE(written);
    TIFFClose(tiff);
    return file.bytes;
}

// The value of a one-value SHORT or LONG field of a little-endian TIFF's
// first directory, and where it lies.
size_t Field_at(const Bytes& tiff, std::uint16_t tag) {
    const auto u16 = [&](size_t at) { return static_cast<unsigned>(tiff[at] | tiff[at + 1] << 8); };
    const size_t directory = tiff[4] | tiff[5] << 8 | tiff[6] << 16 | size_t{tiff[7]} << 24;
    for (size_t i = 0, at = directory + 2; i < u16(directory); ++i, at += 12)
        if (u16(at) == tag) return at + 8;
    ADD_FAILURE() << "no field " << tag;
    return 0;
}

std::uint32_t Field(const Bytes& tiff, std::uint16_t tag) {
    const size_t at = Field_at(tiff, tag);
    return tiff[at] | tiff[at + 1] << 8 | tiff[at + 2] << 16 | std::uint32_t{tiff[at + 3]} << 24;
}

// The canvas holds `expected(x, y)`, an RGB colour, at every pixel.
void Expect_pixels(const Bytes& tiff, std::uint32_t width, std::uint32_t height,
                   const std::function<std::vector<unsigned>(std::uint32_t, std::uint32_t)>& expected) {
    Canvas canvas;
    try {
        canvas = Decode_bytes(tiff);
    } catch (const Conversion_failure& failure) {
        FAIL() << failure.what();
    }
    ASSERT_EQ(canvas.width, width);
    ASSERT_EQ(canvas.height, height);
    int differences = 0;
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint8_t* got = canvas.Row(y) + size_t{x} * static_cast<unsigned>(canvas.pixel_bytes);
            const std::vector<unsigned> want = expected(x, y);
            if ((got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) && differences++ < 3)
                ADD_FAILURE() << "pixel " << x << "," << y << ": got " << int(got[0]) << " " << int(got[1]) << " "
                              << int(got[2]) << ", expected " << want[0] << " " << want[1] << " " << want[2];
        }
    EXPECT_EQ(differences, 0);
}

unsigned Scaled(unsigned value, unsigned bits) {
    const unsigned max = (1u << bits) - 1;
    return (value * 255 + max / 2) / max;
}

unsigned Ink(unsigned colour, unsigned black) { return ((255 - colour) * (255 - black) + 127) / 255; }

}  // namespace

TEST(DecodeTiff, GreyOfEveryDepthIsScaledToEightBits) {
    for (std::uint16_t bits = 1; bits <= 16; ++bits)
        for (const std::uint16_t photometric : {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE})
            for (const bool lzw : {false, true}) {
                SCOPED_TRACE("bits " + std::to_string(bits) + " photometric " + std::to_string(photometric) +
                             (lzw ? " LZW" : ""));
                Fixture f;
                f.bits = bits;
                f.photometric = photometric;
                if (lzw) f.compression = COMPRESSION_LZW;
                // libtiff's predictor takes 8- and 16-bit samples only.
                if (lzw && (bits == 8 || bits == 16)) f.predictor = PREDICTOR_HORIZONTAL;
                const Sample_of sample = Pattern(bits);
                Expect_pixels(Write_tiff(f, sample), f.width, f.height, [&](std::uint32_t x, std::uint32_t y) {
                    const unsigned grey = Scaled(sample(x, y, 0), bits);
                    const unsigned v = photometric == PHOTOMETRIC_MINISWHITE ? 255 - grey : grey;
                    return std::vector<unsigned>{v, v, v};
                });
            }
}

TEST(DecodeTiff, CmykOf8And16BitsWithOrWithoutAlphaIsConvertedByTheInkRule) {
    for (const std::uint16_t bits : {8, 16})
        for (const std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE})
            for (const bool alpha : {false, true}) {
                SCOPED_TRACE("bits " + std::to_string(bits) + " planar " + std::to_string(planar) +
                             (alpha ? " alpha" : ""));
                Fixture f;
                f.bits = bits;
                f.samples = alpha ? 5 : 4;
                f.photometric = PHOTOMETRIC_SEPARATED;
                f.planar = planar;
                f.compression = COMPRESSION_ADOBE_DEFLATE;
                if (alpha) f.extra_samples = {EXTRASAMPLE_UNASSALPHA};
                const Sample_of sample = Pattern(bits);
                Expect_pixels(Write_tiff(f, sample), f.width, f.height, [&](std::uint32_t x, std::uint32_t y) {
                    const auto at = [&](unsigned s) { return Scaled(sample(x, y, s), bits); };
                    const unsigned a = alpha ? at(4) : 255;
                    std::vector<unsigned> rgb;
                    for (unsigned c = 0; c < 3; ++c) rgb.push_back(Over_white(Ink(at(c), at(3)), a));
                    return rgb;
                });
            }
    // ImageMagick's CMYK with alpha: a pixel of alpha 8 is near white.
    Fixture f;
    f.width = f.height = 1;
    f.samples = 5;
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.compression = COMPRESSION_LZW;
    f.extra_samples = {EXTRASAMPLE_UNASSALPHA};
    const unsigned cmyka[] = {150, 100, 90, 10, 8};
    Expect_pixels(Write_tiff(f, [&](std::uint32_t, std::uint32_t, unsigned s) { return cmyka[s]; }), 1, 1,
                  [](std::uint32_t, std::uint32_t) { return std::vector<unsigned>{250, 252, 252}; });
}

TEST(DecodeTiff, ExtraSamplesAreAlphaOnlyWhereTheirTagSaysSo) {
    struct Case {
        const char* what;
        std::uint16_t photometric, samples;
        std::vector<std::uint16_t> extra_samples;
        int alpha;  // 0 none, 1 premultiplied, 2 unassociated
    };
    const Case cases[] = {
        {"RGB, unspecified", PHOTOMETRIC_RGB, 4, {EXTRASAMPLE_UNSPECIFIED}, 0},
        {"RGB, no tag", PHOTOMETRIC_RGB, 4, {}, 2},
        {"RGB, premultiplied", PHOTOMETRIC_RGB, 4, {EXTRASAMPLE_ASSOCALPHA}, 1},
        {"RGB, unassociated", PHOTOMETRIC_RGB, 4, {EXTRASAMPLE_UNASSALPHA}, 2},
        {"RGB, two unspecified", PHOTOMETRIC_RGB, 5, {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}, 0},
        {"RGB, unassociated then unspecified", PHOTOMETRIC_RGB, 5, {EXTRASAMPLE_UNASSALPHA, EXTRASAMPLE_UNSPECIFIED}, 2},
        {"CMYK, unspecified", PHOTOMETRIC_SEPARATED, 5, {EXTRASAMPLE_UNSPECIFIED}, 0},
        {"CMYK, no tag", PHOTOMETRIC_SEPARATED, 5, {}, 2},
        {"grey, unspecified", PHOTOMETRIC_MINISBLACK, 2, {EXTRASAMPLE_UNSPECIFIED}, 0},
        {"grey, no tag", PHOTOMETRIC_MINISBLACK, 2, {}, 2},
        {"grey, premultiplied", PHOTOMETRIC_MINISBLACK, 2, {EXTRASAMPLE_ASSOCALPHA}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.photometric = c.photometric;
        f.samples = c.samples;
        f.extra_samples = c.extra_samples;
        const unsigned colours = c.photometric == PHOTOMETRIC_RGB ? 3 : c.photometric == PHOTOMETRIC_SEPARATED ? 4 : 1;
        const Sample_of pattern = Pattern(8);
        // Premultiplied colour is no larger than its alpha.
        const Sample_of sample = [&](std::uint32_t x, std::uint32_t y, unsigned s) {
            const unsigned alpha = pattern(x, y, colours);
            return s == colours || c.alpha != 1 ? pattern(x, y, s) : pattern(x, y, s) * alpha / 255;
        };
        Expect_pixels(Write_tiff(f, sample), f.width, f.height, [&](std::uint32_t x, std::uint32_t y) {
            std::vector<unsigned> colour;
            for (unsigned i = 0; i < 3; ++i)
                colour.push_back(c.photometric == PHOTOMETRIC_RGB      ? sample(x, y, i)
                                 : c.photometric == PHOTOMETRIC_SEPARATED ? Ink(sample(x, y, i), sample(x, y, 3))
                                                                          : sample(x, y, 0));
            const unsigned a = sample(x, y, colours);
            for (unsigned& v : colour)
                v = c.alpha == 0 ? v : c.alpha == 1 ? std::min(255u, v + 255 - a) : Over_white(v, a);
            return colour;
        });
    }
}

TEST(DecodeTiff, TilesAreReadWhateverTheirDepthOrTheFilesOffsets) {
    struct Case {
        const char* what;
        std::uint32_t width, height, tile;
        std::uint16_t bits, samples, photometric, planar;
        bool big;
    };
    const Case cases[] = {
        {"one 16 x 16 tile of 8-bit grey", 16, 16, 16, 8, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, false},
        {"16-bit grey, edge tiles", 40, 20, 16, 16, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, false},
        {"RGB", 40, 20, 16, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, false},
        {"16-bit RGB in planes", 33, 17, 16, 16, 3, PHOTOMETRIC_RGB, PLANARCONFIG_SEPARATE, false},
        {"4-bit grey", 37, 18, 32, 4, 1, PHOTOMETRIC_MINISBLACK, PLANARCONFIG_CONTIG, false},
        {"BigTIFF RGB", 40, 20, 16, 8, 3, PHOTOMETRIC_RGB, PLANARCONFIG_CONTIG, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.width = c.width;
        f.height = c.height;
        f.tile = c.tile;
        f.bits = c.bits;
        f.samples = c.samples;
        f.photometric = c.photometric;
        f.planar = c.planar;
        f.big = c.big;
        const Sample_of sample = Pattern(c.bits);
        Expect_pixels(Write_tiff(f, sample), c.width, c.height, [&](std::uint32_t x, std::uint32_t y) {
            std::vector<unsigned> rgb;
            for (unsigned i = 0; i < 3; ++i) rgb.push_back(Scaled(sample(x, y, c.samples == 3 ? i : 0), c.bits));
            return rgb;
        });
    }
    // Uncompressed YCbCr tiles, which libtiff's RGBA reader converts: grey,
    // Cb and Cr being 128.
    Fixture f;
    f.width = 40;
    f.height = 20;
    f.tile = 16;
    f.samples = 3;
    f.photometric = PHOTOMETRIC_YCBCR;
    f.more_tags = [](TIFF* tiff) { TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 1, 1); };
    const Sample_of pattern = Pattern(8);
    const Sample_of ycbcr = [&](std::uint32_t x, std::uint32_t y, unsigned s) { return s == 0 ? pattern(x, y, 0) : 128; };
    Expect_pixels(Write_tiff(f, ycbcr), f.width, f.height, [&](std::uint32_t x, std::uint32_t y) {
        const unsigned v = pattern(x, y, 0);
        return std::vector<unsigned>{v, v, v};
    });
}

TEST(DecodeTiff, WhatIsNotReadIsRefusedAsUnsupported) {
    struct Case {
        const char* message;
        std::uint16_t bits, format, compression;
    };
    const Case cases[] = {
        {"unsupported TIFF image (signed samples)", 8, SAMPLEFORMAT_INT, COMPRESSION_NONE},
        {"unsupported TIFF image (signed samples)", 16, SAMPLEFORMAT_INT, COMPRESSION_LZW},
        {"unsupported TIFF image (floating-point samples)", 32, SAMPLEFORMAT_IEEEFP, COMPRESSION_NONE},
        {"unsupported TIFF image (32-bit samples)", 32, SAMPLEFORMAT_UINT, COMPRESSION_NONE},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.bits = c.bits;
        f.format = c.format;
        f.compression = c.compression;
        f.photometric = PHOTOMETRIC_MINISBLACK;
        EXPECT_EQ(Decode_failure(Write_tiff(f, [](std::uint32_t, std::uint32_t, unsigned) { return 7u; })),
                  std::string("image.png: ") + c.message);
    }
    // 16-bit CMYK in JPEG strips is valid TIFF that libjpeg cannot decode.
    Fixture f;
    f.bits = 16;
    f.samples = 4;
    f.photometric = PHOTOMETRIC_SEPARATED;
    f.compression = COMPRESSION_JPEG;
    EXPECT_EQ(Decode_failure(Write_tiff(f, Pattern(16), Bytes(100, 0xAB))),
              "image.png: unsupported TIFF image (JPEG-compressed samples of 16 bits)");
}

namespace {

// A grey JPEG of `width` x `height` from libjpeg: baseline, or progressive
// by libjpeg's own script.
Bytes Jpeg_of(std::uint32_t width, std::uint32_t height, bool progressive) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr errors{};
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(width);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) row[x] = static_cast<JSAMPLE>(x * 5 + y * 3 + (x * y) % 7);
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Bytes jpeg(out, out + size);
    std::free(out);
    return jpeg;
}

// `jpeg` with its last scan (a refinement of AC coefficients, in libjpeg's
// script) repeated until it has `scans` scans.
Bytes With_scans(const Bytes& jpeg, int scans) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) starts.push_back(i);
    const Bytes last(jpeg.begin() + static_cast<long>(starts.back()), jpeg.end() - 2);
    Bytes out(jpeg.begin(), jpeg.end() - 2);
    for (int i = static_cast<int>(starts.size()); i < scans; ++i) out.insert(out.end(), last.begin(), last.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// Grey JPEG strips of 16 rows, each holding `jpeg`.
Bytes Jpeg_tiff(std::uint32_t width, std::uint32_t height, const Bytes& jpeg) {
    Fixture f;
    f.width = width;
    f.height = height;
    f.rows_per_strip = 16;
    f.compression = COMPRESSION_JPEG;
    return Write_tiff(f, Pattern(8), jpeg);
}

}  // namespace

TEST(DecodeTiff, JpegDataAreHeldToTheScanBudgetOfJpegFiles) {
    // libjpeg's own progressive script is far within it.
    EXPECT_NO_THROW(Decode_bytes(Jpeg_tiff(512, 64, Jpeg_of(512, 16, true))));
    // 99 scans, most of them AC refinements over again: far beyond it,
    // refused before a pixel is decoded.
    EXPECT_EQ(Decode_failure(Jpeg_tiff(512, 64, With_scans(Jpeg_of(512, 16, true), 99))),
              "image.png: damaged TIFF image (more scans than any encoder writes in strip 0: 9 scans, more work "
              "than decoding it 40 times)");
}

TEST(DecodeTiff, LibtiffsEnvironmentVariablesDoNotChangeTheVerdict) {
    const Bytes progressive = Jpeg_tiff(64, 32, Jpeg_of(64, 16, true));
    const Canvas reference = Decode_bytes(progressive);
    const std::pair<const char*, const char*> settings[] = {
        {"LIBTIFF_JPEG_MAX_ALLOWED_SCAN_NUMBER", "2"},  // fewer scans than the file has
        {"JPEGMEM", "1"},                               // one byte for libjpeg
    };
    for (const auto& [name, value] : settings) {
        SCOPED_TRACE(name);
        platform::Set_environment(name, value);
        std::string outcome;
        try {
            const Canvas canvas = Decode_bytes(progressive);
            outcome = Canvas_rgb(canvas) == Canvas_rgb(reference) ? "same" : "different pixels";
        } catch (const Conversion_failure& failure) {
            outcome = failure.what();
        }
        platform::Set_environment(name, nullptr);
        EXPECT_EQ(outcome, "same");
    }
    platform::Set_environment("LIBTIFF_JPEG_MAX_ALLOWED_SCAN_NUMBER", "1000");
    const std::string refusal = Decode_failure(Jpeg_tiff(512, 64, With_scans(Jpeg_of(512, 16, true), 120)));
    platform::Set_environment("LIBTIFF_JPEG_MAX_ALLOWED_SCAN_NUMBER", nullptr);
    EXPECT_TRUE(refusal.starts_with("image.png: damaged TIFF image (more scans than any encoder writes")) << refusal;
}

TEST(DecodeTiff, DataACodecWarnsAboutAreRefusedAsDamaged) {
    // JPEG strips whose StripByteCounts are halved: libjpeg warns that the
    // data end early and fills the rest with grey.
    Fixture jpeg;
    jpeg.width = 64;
    jpeg.height = 64;
    jpeg.rows_per_strip = 64;
    jpeg.compression = COMPRESSION_JPEG;
    Bytes cut = Write_tiff(jpeg, Pattern(8));
    const size_t counts = Field_at(cut, TIFFTAG_STRIPBYTECOUNTS);
    const std::uint32_t half = Field(cut, TIFFTAG_STRIPBYTECOUNTS) / 2;
    for (int i = 0; i < 4; ++i) cut[counts + static_cast<size_t>(i)] = static_cast<std::uint8_t>(half >> 8 * i);
    EXPECT_EQ(Decode_failure(cut), "image.png: damaged TIFF image (the data of strip 0 are corrupt or cut short)");

    // A G3 fax with bytes flipped: libtiff's fax decoder warns of lines of
    // the wrong length and pads them.
    Fixture fax;
    fax.width = 64;
    fax.height = 32;
    fax.rows_per_strip = 32;
    fax.bits = 1;
    fax.photometric = PHOTOMETRIC_MINISWHITE;
    fax.compression = COMPRESSION_CCITTFAX3;
    Bytes flipped = Write_tiff(fax, [](std::uint32_t x, std::uint32_t y, unsigned) { return (x / 5 + y / 3) % 2; });
    const std::uint32_t data = Field(flipped, TIFFTAG_STRIPOFFSETS);
    for (std::uint32_t i = 0; i < 6; ++i) flipped[data + 10 + i] ^= 0xFF;
    EXPECT_EQ(Decode_failure(flipped), "image.png: damaged TIFF image (the data of strip 0 are corrupt or cut short)");
}

#ifdef __linux__
namespace {

// The libraries that a run in `folder` loads, as the dynamic loader lists
// them, and what it wrote to standard error otherwise; `library_path`, if
// given, is searched before the system's folders.
struct Loading_run {
    std::vector<std::string> loaded;
    Program_result result;
};

Loading_run Run_listing_libraries(const fs::path& folder, const std::string& library_path = "") {
    Run_options options;
    options.in_child = [library_path] {
        setenv("LD_DEBUG", "files", 1);
        if (!library_path.empty()) setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
    };
    Running_program running = Start_whitematte(folder, options);
    Loading_run run{{}, Wait_for(running)};
    std::string errors;
    std::istringstream lines(run.result.errors);
    for (std::string line; std::getline(lines, line);) {
        const size_t file = line.find("\tfile=");
        if (file == std::string::npos) {
            if (line.find(":\t") == std::string::npos) errors += line + "\n";
            continue;
        }
        const size_t end = line.find(' ', file + 6);
        run.loaded.push_back(line.substr(file + 6, end - file - 6));
    }
    run.result.errors = errors;
    return run;
}

bool Loads(const Loading_run& run, const std::string& prefix) {
    return std::any_of(run.loaded.begin(), run.loaded.end(),
                       [&](const std::string& library) { return library.starts_with(prefix); });
}

Bytes Grey_tiff() {
    return Write_tiff(Fixture{}, [](std::uint32_t x, std::uint32_t y, unsigned) { return (x * 11 + y * 7) % 256; });
}

}  // namespace

// A run pays for libtiff and libheif (with the dozen libraries that libheif
// brings) only when it meets a file that needs them.
TEST(TiffLibrary, IsLoadedOnlyWhenATiffFileIsMet) {
    Scratch_folder folder;
    Png_fixture png;
    png.samples = {10, 20, 30, 40};
    Write_bytes(folder.path / "a.png", Write_png(png));
    const Loading_run pngs = Run_listing_libraries(folder.path);
    EXPECT_EQ(pngs.result.exit_code, 0) << pngs.result.errors;
    EXPECT_TRUE(Loads(pngs, "libjpeg.so")) << "the loader's list was not read";
    EXPECT_FALSE(Loads(pngs, "libtiff.so"));
    EXPECT_FALSE(Loads(pngs, "libheif.so"));

    Write_bytes(folder.path / "b.png", Grey_tiff());
    const Loading_run with_tiff = Run_listing_libraries(folder.path);
    EXPECT_EQ(with_tiff.result.exit_code, 0) << with_tiff.result.errors;
    EXPECT_TRUE(Loads(with_tiff, "libtiff.so"));
    EXPECT_FALSE(Loads(with_tiff, "libheif.so"));
}

// A libtiff that cannot be used (here one with its name and none of its
// functions) fails its files with a message that says so, and no others.
TEST(TiffLibrary, ThatCannotBeLoadedFailsOnlyTiffFilesAndNamesIt) {
    Scratch_folder folder;
    Png_fixture png;
    png.samples = {10, 20, 30, 40};
    Write_bytes(folder.path / "a.png", Write_png(png));
    Write_bytes(folder.path / "b.png", Grey_tiff());
    const Loading_run run = Run_listing_libraries(folder.path, WHITEMATTE_EMPTY_LIBTIFF_DIR);
    EXPECT_EQ(run.result.exit_code, 1);
    EXPECT_EQ(run.result.errors, "whitematte: b.png: cannot convert TIFF images here (the library " WHITEMATTE_LIBTIFF_SONAME
                                 " is not installed, or is not the version this program was built for)\n");
    EXPECT_EQ(Folder_names(folder.path), (std::vector<std::string>{"a.jpg", "a.png", "b.png"}));
}
#endif
