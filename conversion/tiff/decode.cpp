#include "conversion/tiff/decode.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "conversion/bytes.h"
#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/image_limits.h"
#include "conversion/tiff/jpeg_scans.h"
#include "conversion/tiff/library.h"
#include "platform/platform.h"

namespace {

// What libtiff reads through: the open file, and what went wrong. Once the
// pixels are being read, a warning of libtiff's or of a codec it calls
// means damaged data that it patches over (a JPEG strip that ends early
// comes out grey), so it is damage like an error.
struct Source {
    std::FILE* file;
    std::string name;
    std::int64_t size;
    std::string error;  // the first error before the pixels were read
    bool read_failed = false;
    bool reading_pixels = false;
    bool data_damaged = false;
};

tmsize_t Read(thandle_t handle, void* data, tmsize_t size) {
    auto* source = static_cast<Source*>(handle);
    const size_t got = std::fread(data, 1, static_cast<size_t>(size), source->file);
    if (got < static_cast<size_t>(size) && std::ferror(source->file)) source->read_failed = true;
    return static_cast<tmsize_t>(got);
}

tmsize_t No_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t Seek(thandle_t handle, toff_t offset, int whence) {
    auto* source = static_cast<Source*>(handle);
    std::int64_t target = static_cast<std::int64_t>(offset);
    if (whence == SEEK_CUR) target += platform::Position(source->file);
    if (whence == SEEK_END) target += source->size;
    if (target < 0 || !platform::Seek(source->file, target)) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(target);
}

int No_close(thandle_t) { return 0; }

toff_t Size(thandle_t handle) { return static_cast<toff_t>(static_cast<Source*>(handle)->size); }

int No_map(thandle_t, void**, toff_t*) { return 0; }

void No_unmap(thandle_t, void*, toff_t) {}

int On_error(TIFF*, void* user_data, const char*, const char* format, va_list arguments) {
    auto* source = static_cast<Source*>(user_data);
    if (source->reading_pixels) {
        source->data_damaged = true;
    } else if (source->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        source->error = text;
        // Some of libtiff's messages start with the file's name.
        const std::string prefix = source->name + ": ";
        if (source->error.starts_with(prefix)) source->error.erase(0, prefix.size());
    }
    return 1;
}

// libtiff's notices, while it reads pixels, about how a file was written
// rather than about its data, whose pixels it decodes right.
constexpr std::string_view harmless_notices[] = {
    "Old-style LZW codes",  // LZW as libtiff wrote it before 5.0
    "The JPEG strip/tile is encoded with progressive mode",
    "JPEG strip size exceeds expected dimensions",  // a last strip coded at full height
    "Deprecated and troublesome old-style JPEG",
    "Subsampling",  // subsampling tags that old-style JPEG data overrule
};

// Before the pixels, libtiff warns of tags it does not know, which ordinary
// files have.
int On_warning(TIFF*, void* user_data, const char*, const char* format, va_list arguments) {
    auto* source = static_cast<Source*>(user_data);
    if (!source->reading_pixels) return 1;
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    for (const std::string_view notice : harmless_notices)
        if (std::string_view(text).starts_with(notice)) return 1;
    source->data_damaged = true;
    return 1;
}

// libtiff and libjpeg read these while they decode; each is set so that the
// verdict is the program's whatever the user's environment holds: no cap of
// libtiff's on JPEG scans (the scan budget below bounds their work), no
// memory cap of libjpeg's or exemption from libtiff's (the size check has
// counted that memory), and libtiff's own bound on strip counts.
void Pin_environment() {
    platform::Set_environment("LIBTIFF_JPEG_MAX_ALLOWED_SCAN_NUMBER", "2147483647");
    platform::Set_environment("LIBTIFF_ALLOW_LARGE_LIBJPEG_MEM_ALLOC", nullptr);
    platform::Set_environment("JPEGMEM", nullptr);
    platform::Set_environment("LIBTIFF_STRILE_ARRAY_MAX_RESIZE_COUNT", nullptr);
}

struct Options_release {
    void operator()(TIFFOpenOptions* options) const { libtiff.TIFFOpenOptionsFree(options); }
};

struct Tiff_release {
    void operator()(TIFF* tiff) const { libtiff.TIFFClose(tiff); }
};

[[noreturn]] void Fail(const std::string& name, const Source& source, const std::string& what) {
    if (source.read_failed) Fail_to_read(name);
    throw Conversion_failure(name + ": damaged TIFF image (" + (source.error.empty() ? what : source.error) + ")");
}

[[noreturn]] void Fail_data(const std::string& name, const Source& source, bool tiled, std::uint32_t piece) {
    if (source.read_failed) Fail_to_read(name);
    throw Conversion_failure(name + ": damaged TIFF image (the data of " + (tiled ? "tile " : "strip ") +
                             std::to_string(piece) + " are corrupt or cut short)");
}

[[noreturn]] void Unsupported(const std::string& name, const std::string& what) {
    throw Conversion_failure(name + ": unsupported TIFF image (" + what + ")");
}

// Every strip or tile must lie within the file, so that a file cut short is
// refused before its canvas is made.
bool Data_within_file(TIFF* tiff, std::int64_t size) {
    const std::uint32_t count =
        libtiff.TIFFIsTiled(tiff) ? libtiff.TIFFNumberOfTiles(tiff) : libtiff.TIFFNumberOfStrips(tiff);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = libtiff.TIFFGetStrileOffset(tiff, i);
        const std::uint64_t bytes = libtiff.TIFFGetStrileByteCount(tiff, i);
        if (offset > static_cast<std::uint64_t>(size) || bytes > static_cast<std::uint64_t>(size) - offset)
            return false;
    }
    return true;
}

// What the reader holds besides the canvas: a strip or tile of every
// plane, and the compressed data it is decoded from.
std::uint64_t Decoder_bytes(TIFF* tiff) {
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const std::uint64_t piece =
        libtiff.TIFFIsTiled(tiff) ? libtiff.TIFFTileSize64(tiff) : libtiff.TIFFStripSize64(tiff);
    return 2 * piece * (planar == PLANARCONFIG_SEPARATE ? samples : 1u);
}

// The images read sample by sample, and how their samples become a pixel.
enum class Colour { black_is_zero, white_is_zero, palette, rgb, cmyk };

struct Layout {
    Colour colour = Colour::black_is_zero;
    unsigned bits = 8;
    unsigned samples = 1;         // a pixel's, colour and extra
    unsigned colour_samples = 1;  // the first of them
    bool separate = false;        // one plane a sample
    int alpha = -1;               // the sample that is alpha, if any
    bool premultiplied = false;
    std::vector<std::uint8_t> map[3];  // a palette's colours at 8 bits
};

const char* Photometric_name(std::uint16_t photometric) {
    switch (photometric) {
        case PHOTOMETRIC_YCBCR: return "YCbCr";
        case PHOTOMETRIC_CIELAB: return "CIE L*a*b*";
        case PHOTOMETRIC_ICCLAB: return "ICC L*a*b*";
        case PHOTOMETRIC_ITULAB: return "ITU L*a*b*";
        case PHOTOMETRIC_LOGL: return "LogL";
        case PHOTOMETRIC_LOGLUV: return "LogLuv";
        case PHOTOMETRIC_MASK: return "a transparency mask";
        default: return nullptr;
    }
}

// A palette's colours at 8 bits: each entry's high byte, unless no entry
// is above 255, as writers that store 8-bit maps make them.
void Read_palette(TIFF* tiff, const std::string& name, Layout& layout) {
    std::uint16_t* maps[3] = {};
    if (!libtiff.TIFFGetField(tiff, TIFFTAG_COLORMAP, &maps[0], &maps[1], &maps[2]))
        throw Conversion_failure(name + ": damaged TIFF image (a palette image without a palette)");
    const size_t entries = size_t{1} << layout.bits;
    bool eight_bit = true;
    for (const std::uint16_t* map : maps) eight_bit = eight_bit && std::all_of(map, map + entries, [](auto v) {
                                                          return v < 256;
                                                      });
    for (int c = 0; c < 3; ++c) {
        layout.map[c].resize(entries);
        for (size_t i = 0; i < entries; ++i)
            layout.map[c][i] = static_cast<std::uint8_t>(eight_bit ? maps[c][i] : maps[c][i] >> 8);
    }
}

// How the samples of an image that is read sample by sample make its
// pixels, from its tags; false where libtiff's RGBA reader reads it
// instead (subsampled YCbCr, L*a*b*, LogLuv, old-style JPEG). Throws
// Conversion_failure for what is not read.
bool Sample_layout(TIFF* tiff, const std::string& name, Layout& layout) {
    std::uint16_t photometric = 0, compression = COMPRESSION_NONE, bits = 1, samples = 1, format = SAMPLEFORMAT_UINT,
                  planar = PLANARCONFIG_CONTIG, predictor = PREDICTOR_NONE, inks = INKSET_CMYK;
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (!libtiff.TIFFIsCODECConfigured(compression))
        Unsupported(name, "compression method " + std::to_string(compression) + " is not read");
    if (!libtiff.TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) || compression == COMPRESSION_OJPEG)
        return false;
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    // Only the codecs that take a predictor know the tag.
    libtiff.TIFFGetField(tiff, TIFFTAG_PREDICTOR, &predictor);
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_INKSET, &inks);
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK: layout.colour = Colour::black_is_zero; break;
        case PHOTOMETRIC_MINISWHITE: layout.colour = Colour::white_is_zero; break;
        case PHOTOMETRIC_PALETTE: layout.colour = Colour::palette; break;
        case PHOTOMETRIC_RGB: layout.colour = Colour::rgb; break;
        case PHOTOMETRIC_SEPARATED:
            if (inks != INKSET_CMYK) Unsupported(name, "inks other than CMYK");
            layout.colour = Colour::cmyk;
            break;
        case PHOTOMETRIC_YCBCR:
            // libtiff's JPEG codec gives RGB through libjpeg, whatever the
            // subsampling.
            if (compression != COMPRESSION_JPEG || planar != PLANARCONFIG_CONTIG) return false;
            libtiff.TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            layout.colour = Colour::rgb;
            break;
        default: return false;
    }
    if (format == SAMPLEFORMAT_INT) Unsupported(name, "signed samples");
    if (format == SAMPLEFORMAT_IEEEFP) Unsupported(name, "floating-point samples");
    if (format != SAMPLEFORMAT_UINT) Unsupported(name, "samples of format " + std::to_string(format));
    if (bits < 1 || bits > 16) Unsupported(name, std::to_string(bits) + "-bit samples");
    if (compression == COMPRESSION_JPEG && bits != 8)
        Unsupported(name, "JPEG-compressed samples of " + std::to_string(bits) + " bits");
    if (predictor == PREDICTOR_HORIZONTAL && bits != 8 && bits != 16)
        Unsupported(name, "a predictor on " + std::to_string(bits) + "-bit samples");
    if (predictor != PREDICTOR_NONE && predictor != PREDICTOR_HORIZONTAL)
        Unsupported(name, "predictor " + std::to_string(predictor) + " on whole-number samples");
    layout.bits = bits;
    layout.samples = samples;
    layout.colour_samples = layout.colour == Colour::rgb ? 3 : layout.colour == Colour::cmyk ? 4 : 1;
    layout.separate = planar == PLANARCONFIG_SEPARATE && samples > 1;
    if (samples < layout.colour_samples)
        Unsupported(name, std::to_string(samples) + " samples a pixel for " +
                              (layout.colour == Colour::rgb ? "RGB" : "CMYK"));
    // The first extra sample is alpha where ExtraSamples says so, and
    // unassociated alpha where the tag is missing, as other readers take it.
    if (samples > layout.colour_samples) {
        std::uint16_t count = 0;
        const std::uint16_t* types = nullptr;
        const bool tagged = libtiff.TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &types);
        const std::uint16_t type = !tagged ? EXTRASAMPLE_UNASSALPHA : count > 0 ? types[0] : EXTRASAMPLE_UNSPECIFIED;
        if (type == EXTRASAMPLE_UNASSALPHA || type == EXTRASAMPLE_ASSOCALPHA) {
            layout.alpha = static_cast<int>(layout.colour_samples);
            layout.premultiplied = type == EXTRASAMPLE_ASSOCALPHA;
        }
    }
    if (layout.colour == Colour::palette) Read_palette(tiff, name, layout);
    return true;
}

// Sample `index` of a row of `bits`-bit samples as libtiff gives them:
// 16-bit ones in the machine's order, narrower ones packed from the high
// bit of each byte.
unsigned Sample_at(const std::uint8_t* row, size_t index, unsigned bits) {
    if (bits == 8) return row[index];
    if (bits == 16) {
        std::uint16_t value;
        std::memcpy(&value, row + 2 * index, 2);
        return value;
    }
    const size_t bit = index * bits;
    const std::uint8_t* at = row + bit / 8;
    const unsigned spanned = (static_cast<unsigned>(bit % 8) + bits + 7) / 8;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < spanned; ++i) value = value << 8 | at[i];
    return value >> (spanned * 8 - bit % 8 - bits) & ((1u << bits) - 1);
}

// A `bits`-bit sample scaled to 8 bits.
unsigned Sample_to_8_bits(unsigned value, unsigned bits) {
    return bits == 8 ? value : To_8_bits(value, (1u << bits) - 1);
}

// CMYK (0 is no ink), by the rule CMYK JPEGs are converted by:
// R = (255 − C) × (255 − K) / 255 rounded.
unsigned Ink(unsigned colour, unsigned black) { return ((255 - colour) * (255 - black) + 127) / 255; }

// `count` pixels of one row onto white, 4 bytes each, from `planes`: the
// row of each plane, or of the only one.
void Convert_row(const Layout& layout, const std::uint8_t* const* planes, std::uint32_t count, std::uint8_t* out) {
    const unsigned bits = layout.bits;
    for (std::uint32_t x = 0; x < count; ++x, out += 4) {
        const auto sample = [&](unsigned s) {
            return layout.separate ? Sample_at(planes[s], x, bits)
                                   : Sample_at(planes[0], size_t{x} * layout.samples + s, bits);
        };
        unsigned rgb[3] = {};
        switch (layout.colour) {
            case Colour::black_is_zero: rgb[0] = rgb[1] = rgb[2] = Sample_to_8_bits(sample(0), bits); break;
            case Colour::white_is_zero: rgb[0] = rgb[1] = rgb[2] = 255 - Sample_to_8_bits(sample(0), bits); break;
            case Colour::palette: {
                const unsigned index = sample(0);
                for (int c = 0; c < 3; ++c) rgb[c] = layout.map[c][index];
                break;
            }
            case Colour::rgb:
                for (unsigned c = 0; c < 3; ++c) rgb[c] = Sample_to_8_bits(sample(c), bits);
                break;
            case Colour::cmyk: {
                const unsigned black = Sample_to_8_bits(sample(3), bits);
                for (unsigned c = 0; c < 3; ++c) rgb[c] = Ink(Sample_to_8_bits(sample(c), bits), black);
                break;
            }
        }
        const unsigned alpha = layout.alpha < 0 ? 255 : Sample_to_8_bits(sample(static_cast<unsigned>(layout.alpha)), bits);
        for (int c = 0; c < 3; ++c)
            // Premultiplied colour over white is c + 255 − a, exactly; a
            // colour larger than its alpha, which a damaged file can hold,
            // stays white.
            out[c] = layout.premultiplied ? static_cast<std::uint8_t>(std::min(255u, rgb[c] + 255 - alpha))
                                          : Over_white(rgb[c], alpha);
    }
}

// The planes a pixel's colour and alpha are read from: all samples are in
// plane 0 unless they lie in planes of their own.
std::vector<unsigned> Planes_read(const Layout& layout) {
    if (!layout.separate) return {0};
    std::vector<unsigned> planes;
    for (unsigned s = 0; s < layout.colour_samples; ++s) planes.push_back(s);
    if (layout.alpha >= 0) planes.push_back(static_cast<unsigned>(layout.alpha));
    return planes;
}

// The JPEG data of every strip or tile that is to be decoded, those of
// `planes` (none: of every plane), are within the scan budget of JPEG files. Only their markers are
// read, before libtiff decodes any, and of each no more bytes than libtiff
// would read: beyond 1 MB, ten times its decoded size and 4096.
void Check_jpeg_scans(TIFF* tiff, const Source& source, const std::vector<unsigned>& planes) {
    const bool tiled = libtiff.TIFFIsTiled(tiff);
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const std::uint32_t count = tiled ? libtiff.TIFFNumberOfTiles(tiff) : libtiff.TIFFNumberOfStrips(tiff);
    const std::uint32_t per_plane = planar == PLANARCONFIG_SEPARATE ? count / std::max<std::uint16_t>(samples, 1) : count;
    const std::uint64_t piece = tiled ? libtiff.TIFFTileSize64(tiff) : libtiff.TIFFStripSize64(tiff);
    std::vector<unsigned> every_plane;
    for (unsigned plane = 0; plane < (planar == PLANARCONFIG_SEPARATE ? samples : 1u); ++plane)
        every_plane.push_back(plane);
    for (const unsigned plane : planes.empty() ? every_plane : planes)
        for (std::uint32_t i = plane * per_plane; i < (plane + 1) * per_plane && i < count; ++i) {
            std::uint64_t bytes = libtiff.TIFFGetStrileByteCount(tiff, i);
            if (bytes > 1024 * 1024 && (bytes - 4096) / 10 > piece) bytes = piece * 10 + 4096;
            bool read_failed = false;
            const std::string problem =
                Jpeg_scan_problem(source.file, libtiff.TIFFGetStrileOffset(tiff, i), bytes, read_failed);
            if (read_failed) Fail_to_read(source.name);
            if (!problem.empty())
                throw Conversion_failure(source.name + ": damaged TIFF image (more scans than any encoder writes in " +
                                         (tiled ? "tile " : "strip ") + std::to_string(i) + ": " + problem + ")");
        }
}

// Reads the image strip by strip, or tile by tile, into `pixels` (4 bytes a
// pixel), each piece converted as soon as it is decoded.
void Read_samples(TIFF* tiff, const Source& source, const Layout& layout, std::uint32_t width, std::uint32_t height,
                  std::uint8_t* pixels) {
    const bool tiled = libtiff.TIFFIsTiled(tiff);
    std::uint32_t piece_width = width, piece_height = 0;
    if (tiled) {
        libtiff.TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &piece_width);
        libtiff.TIFFGetField(tiff, TIFFTAG_TILELENGTH, &piece_height);
    } else {
        libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &piece_height);
        piece_height = std::min(piece_height, height);
    }
    if (piece_width == 0 || piece_height == 0) Fail(source.name, source, "strips or tiles of no size");
    const std::uint64_t row_bytes =
        (std::uint64_t{piece_width} * (layout.separate ? 1 : layout.samples) * layout.bits + 7) / 8;
    const std::vector<unsigned> planes = Planes_read(layout);
    std::vector<std::vector<std::uint8_t>> buffers(planes.size());
    for (auto& buffer : buffers) buffer.resize(static_cast<size_t>(row_bytes * piece_height));
    std::vector<const std::uint8_t*> rows(layout.separate ? layout.samples : 1);
    for (std::uint32_t y = 0; y < height; y += piece_height) {
        const std::uint32_t piece_rows = std::min(piece_height, height - y);
        for (std::uint32_t x = 0; x < width; x += piece_width) {
            const std::uint32_t columns = std::min(piece_width, width - x);
            for (size_t p = 0; p < planes.size(); ++p) {
                const auto plane = static_cast<std::uint16_t>(planes[p]);
                const std::uint32_t piece =
                    tiled ? libtiff.TIFFComputeTile(tiff, x, y, 0, plane) : libtiff.TIFFComputeStrip(tiff, y, plane);
                const auto wanted = static_cast<tmsize_t>(row_bytes * (tiled ? piece_height : piece_rows));
                const tmsize_t got = tiled ? libtiff.TIFFReadEncodedTile(tiff, piece, buffers[p].data(), wanted)
                                           : libtiff.TIFFReadEncodedStrip(tiff, piece, buffers[p].data(), wanted);
                if (got != wanted || source.data_damaged) Fail_data(source.name, source, tiled, piece);
            }
            for (std::uint32_t r = 0; r < piece_rows; ++r) {
                for (size_t p = 0; p < planes.size(); ++p) rows[planes[p]] = buffers[p].data() + r * row_bytes;
                Convert_row(layout, rows.data(), columns, pixels + (size_t{y + r} * width + x) * 4);
            }
        }
    }
}

// Turns the pixels of libtiff's RGBA reader, premultiplied RGBA, into their
// colour over white: c + 255 − alpha, the exact rule for premultiplied
// colour.
void Composite_premultiplied(std::uint8_t* pixels, size_t count) {
    for (size_t i = 0; i < count; ++i, pixels += 4) {
        for (int c = 0; c < 3; ++c) pixels[c] = Premultiplied_over_white(pixels[c], pixels[3]);
    }
}

// The images that libtiff's RGBA reader converts: YCbCr that libjpeg does
// not convert, L*a*b*, LogL and LogLuv, old-style JPEG.
void Read_rgba(TIFF* tiff, const Source& source, std::uint32_t width, std::uint32_t height, std::uint8_t* pixels) {
    char why[1024] = "";
    std::uint16_t photometric = 0, bits = 1;
    libtiff.TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    if (!libtiff.TIFFRGBAImageOK(tiff, why)) {
        const char* kind = Photometric_name(photometric);
        Unsupported(source.name, (kind ? std::string(kind) : "colour space " + std::to_string(photometric)) + " of " +
                                     std::to_string(bits) + "-bit samples");
    }
    // Unmapped, libtiff 4.5 reads an uncompressed first tile for this reader
    // into a buffer of its own rounded up to 1024 bytes, then takes that
    // size for the tile's and refuses it; a buffer of the tile's size is
    // read as it should be. libtiff does not touch it after this reading.
    std::vector<std::uint8_t> tile;
    std::uint16_t compression = COMPRESSION_NONE;
    libtiff.TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    if (libtiff.TIFFIsTiled(tiff) && compression == COMPRESSION_NONE) {
        tile.resize(static_cast<size_t>(libtiff.TIFFTileSize64(tiff)));
        if (tile.empty() || !libtiff.TIFFReadBufferSetup(tiff, tile.data(), static_cast<tmsize_t>(tile.size())))
            Fail(source.name, source, "tiles of no size");
    }
    TIFFRGBAImage image{};
    if (!libtiff.TIFFRGBAImageBegin(&image, tiff, 1, why)) Fail(source.name, source, "an image libtiff cannot set up");
    // The rows as they are stored, not turned by the Orientation tag.
    image.req_orientation = image.orientation;
    const int done = libtiff.TIFFRGBAImageGet(&image, reinterpret_cast<std::uint32_t*>(pixels), width, height);
    libtiff.TIFFRGBAImageEnd(&image);
    if (!done || source.data_damaged) {
        if (source.read_failed) Fail_to_read(source.name);
        throw Conversion_failure(source.name + ": damaged TIFF image (its image data are corrupt or cut short)");
    }
    Composite_premultiplied(pixels, size_t{width} * height);
}

}  // namespace

Canvas Decode_tiff(std::FILE* file, const std::string& name) {
    Load_libtiff(name);
    Source source{file, name, 0, {}};
    source.size = static_cast<std::int64_t>(File_size(file, name));
    Seek_to(file, name, 0);
    Pin_environment();
    const std::unique_ptr<TIFFOpenOptions, Options_release> options(libtiff.TIFFOpenOptionsAlloc());
    if (!options) throw std::bad_alloc();
    libtiff.TIFFOpenOptionsSetErrorHandlerExtR(options.get(), On_error, &source);
    libtiff.TIFFOpenOptionsSetWarningHandlerExtR(options.get(), On_warning, &source);
    libtiff.TIFFOpenOptionsSetMaxSingleMemAlloc(
        options.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(
                           Raster_memory_limit(), static_cast<std::uint64_t>(std::numeric_limits<tmsize_t>::max()))));
    // "m": no memory mapping; libtiff reads only through these routines.
    const std::unique_ptr<TIFF, Tiff_release> tiff(libtiff.TIFFClientOpenExt(
        name.c_str(), "rm", &source, Read, No_write, Seek, No_close, Size, No_map, No_unmap, options.get()));
    if (!tiff) Fail(name, source, "invalid header");
    if (!source.error.empty()) Fail(name, source, "");
    std::uint32_t width = 0, height = 0;
    if (!libtiff.TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) ||
        !libtiff.TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
        Fail(name, source, "no image size");
    Layout layout;
    const bool by_samples = Sample_layout(tiff.get(), name, layout);
    Check_image_size(name, width, height, Decoder_bytes(tiff.get()), 4);
    if (!Data_within_file(tiff.get(), source.size)) Fail(name, source, "the file ends before its image data");
    std::uint16_t compression = COMPRESSION_NONE;
    libtiff.TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_COMPRESSION, &compression);
    if (compression == COMPRESSION_JPEG)
        Check_jpeg_scans(tiff.get(), source, by_samples ? Planes_read(layout) : std::vector<unsigned>{});

    Pixels pixels = Allocate_pixels(size_t{width} * height * 4);
    source.reading_pixels = true;
    if (by_samples)
        Read_samples(tiff.get(), source, layout, width, height, pixels.get());
    else
        Read_rgba(tiff.get(), source, width, height, pixels.get());
    return Packed_canvas(width, height, std::move(pixels), 4);
}
