#include "conversion/tiff/decode.h"

#include <tiffio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "conversion/flatten.h"
#include "conversion/image_limits.h"
#include "platform/platform.h"

namespace {

// What libtiff reads through: the open file, and the first error it reported.
struct Source {
    std::FILE* file;
    std::string name;
    std::int64_t size;
    std::string error;
    bool read_failed = false;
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

int Keep_first_error(TIFF*, void* user_data, const char*, const char* format, va_list arguments) {
    auto* source = static_cast<Source*>(user_data);
    if (source->error.empty()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, arguments);
        source->error = text;
        // Some of libtiff's messages start with the file's name.
        const std::string prefix = source->name + ": ";
        if (source->error.starts_with(prefix)) source->error.erase(0, prefix.size());
    }
    return 1;
}

// libtiff warns of tags it does not know, which ordinary files have.
int Ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct Options_release {
    void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};

struct Tiff_release {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

[[noreturn]] void Fail(const std::string& name, const Source& source, const char* what) {
    if (source.read_failed) throw Conversion_failure(name + ": cannot read: " + platform::Error_text(errno));
    throw Conversion_failure(name + ": damaged TIFF image (" + (source.error.empty() ? what : source.error) + ")");
}

// libtiff's RGBA reader, and the routines it would write an image with
// alpha by, which ours call before compositing their pixels where they lie.
struct Tiff_image {
    TIFFRGBAImage image{};
    tileContigRoutine libtiff_contig = nullptr;
    tileSeparateRoutine libtiff_separate = nullptr;
};

Tiff_image& Of(TIFFRGBAImage* image) { return *reinterpret_cast<Tiff_image*>(image); }

constexpr std::uint8_t To_8_bits(std::uint32_t sample) {
    return static_cast<std::uint8_t>((sample * 255 + 32767) / 65535);
}

std::uint32_t Pack(std::uint32_t r, std::uint32_t g, std::uint32_t b, std::uint32_t a) {
    return r | g << 8 | b << 16 | a << 24;
}

// Turns the pixels just written, premultiplied RGBA as libtiff's reader
// makes them (it premultiplies unassociated alpha, rounding), into their
// colour over white: c + 255 − alpha, the exact rule for premultiplied
// colour. A colour larger than its alpha, which a damaged file can hold,
// stays white.
void Composite(std::uint32_t* pixels, std::uint32_t width, std::uint32_t height, std::int32_t skew) {
    for (std::uint32_t y = 0; y < height; ++y, pixels += width + skew) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(pixels);
        for (std::uint32_t x = 0; x < width; ++x, bytes += 4) {
            const unsigned transparency = 255u - bytes[3];
            for (int c = 0; c < 3; ++c) {
                const unsigned value = bytes[c] + transparency;
                bytes[c] = static_cast<std::uint8_t>(value > 255 ? 255 : value);
            }
        }
    }
}

void Put_contig(TIFFRGBAImage* image, std::uint32_t* to, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                std::uint32_t height, std::int32_t from_skew, std::int32_t to_skew, unsigned char* from) {
    Of(image).libtiff_contig(image, to, x, y, width, height, from_skew, to_skew, from);
    Composite(to, width, height, to_skew);
}

void Put_separate(TIFFRGBAImage* image, std::uint32_t* to, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                  std::uint32_t height, std::int32_t from_skew, std::int32_t to_skew, unsigned char* r,
                  unsigned char* g, unsigned char* b, unsigned char* a) {
    Of(image).libtiff_separate(image, to, x, y, width, height, from_skew, to_skew, r, g, b, a);
    Composite(to, width, height, to_skew);
}

// Grey of 16 bits, or of 8 with alpha: libtiff's reader keeps only the high
// byte of a 16-bit sample and drops its alpha, and leaves 8-bit unassociated
// alpha unmultiplied. Each sample is rounded to 8 bits as a PNG's is.
void Put_grey(TIFFRGBAImage* image, std::uint32_t* to, std::uint32_t, std::uint32_t, std::uint32_t width,
              std::uint32_t height, std::int32_t from_skew, std::int32_t to_skew, unsigned char* from) {
    const unsigned samples = image->samplesperpixel;
    const bool wide = image->bitspersample == 16;
    const bool white_is_zero = image->photometric == PHOTOMETRIC_MINISWHITE;
    // A file can mark its only sample as alpha; then there is none.
    const bool alpha_sample = image->alpha && samples >= 2;
    const auto sample = [wide](const unsigned char* at, unsigned index) -> unsigned {
        if (!wide) return at[index];
        std::uint16_t value;
        std::memcpy(&value, at + 2 * index, 2);
        return To_8_bits(value);
    };
    const size_t pixel_bytes = samples * (wide ? 2u : 1u);
    for (std::uint32_t y = 0; y < height; ++y, to += to_skew, from += from_skew * static_cast<std::int32_t>(pixel_bytes)) {
        for (std::uint32_t x = 0; x < width; ++x, from += pixel_bytes) {
            unsigned grey = sample(from, 0);
            if (white_is_zero) grey = 255 - grey;
            const unsigned alpha = alpha_sample ? sample(from, 1) : 255;
            if (alpha_sample && image->alpha == EXTRASAMPLE_UNASSALPHA) grey = (grey * alpha + 127) / 255;
            *to++ = Pack(grey, grey, grey, alpha);
        }
    }
}

// CMYK of 8 bits (0 is no ink), by the rule CMYK JPEGs are converted by:
// R = (255 − C) × (255 − K) / 255 rounded; libtiff's reader truncates.
unsigned Ink(unsigned colour, unsigned black) { return ((255 - colour) * (255 - black) + 127) / 255; }

void Put_cmyk_contig(TIFFRGBAImage* image, std::uint32_t* to, std::uint32_t, std::uint32_t, std::uint32_t width,
                     std::uint32_t height, std::int32_t from_skew, std::int32_t to_skew, unsigned char* from) {
    const unsigned samples = image->samplesperpixel;
    for (std::uint32_t y = 0; y < height; ++y, to += to_skew, from += from_skew * static_cast<std::int32_t>(samples))
        for (std::uint32_t x = 0; x < width; ++x, from += samples)
            *to++ = Pack(Ink(from[0], from[3]), Ink(from[1], from[3]), Ink(from[2], from[3]), 255);
}

void Put_cmyk_separate(TIFFRGBAImage*, std::uint32_t* to, std::uint32_t, std::uint32_t, std::uint32_t width,
                       std::uint32_t height, std::int32_t from_skew, std::int32_t to_skew, unsigned char* c,
                       unsigned char* m, unsigned char* y, unsigned char* k) {
    for (std::uint32_t row = 0; row < height; ++row, to += to_skew) {
        for (std::uint32_t x = 0; x < width; ++x) {
            *to++ = Pack(Ink(*c, *k), Ink(*m, *k), Ink(*y, *k), 255);
            ++c, ++m, ++y, ++k;
        }
        c += from_skew;
        m += from_skew;
        y += from_skew;
        k += from_skew;
    }
}

// Our routines where libtiff's lose precision (CMYK, grey), and where the
// image has alpha, each strip or tile composited as soon as it is written.
void Choose_routines(Tiff_image& tiff) {
    TIFFRGBAImage& image = tiff.image;
    const bool grey = image.photometric == PHOTOMETRIC_MINISBLACK || image.photometric == PHOTOMETRIC_MINISWHITE;
    const bool cmyk = image.photometric == PHOTOMETRIC_SEPARATED && image.bitspersample == 8;
    if (image.isContig) {
        if (cmyk)
            image.put.contig = Put_cmyk_contig;
        else if (grey && (image.bitspersample == 16 || (image.bitspersample == 8 && image.alpha)))
            image.put.contig = Put_grey;
        if (image.alpha) {
            tiff.libtiff_contig = image.put.contig;
            image.put.contig = Put_contig;
        }
    } else {
        if (cmyk) image.put.separate = Put_cmyk_separate;
        if (image.alpha) {
            tiff.libtiff_separate = image.put.separate;
            image.put.separate = Put_separate;
        }
    }
}

// Every strip or tile must lie within the file, so that a file cut short is
// refused before its canvas is made.
bool Data_within_file(TIFF* tiff, std::int64_t size) {
    const std::uint32_t count = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint64_t offset = TIFFGetStrileOffset(tiff, i);
        const std::uint64_t bytes = TIFFGetStrileByteCount(tiff, i);
        if (offset > static_cast<std::uint64_t>(size) || bytes > static_cast<std::uint64_t>(size) - offset)
            return false;
    }
    return true;
}

// What libtiff's reader holds besides the canvas: a strip or tile of every
// plane, and the compressed data it is decoded from.
std::uint64_t Decoder_bytes(TIFF* tiff) {
    std::uint16_t planar = PLANARCONFIG_CONTIG, samples = 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const std::uint64_t piece = TIFFIsTiled(tiff) ? TIFFTileSize64(tiff) : TIFFStripSize64(tiff);
    return 2 * piece * (planar == PLANARCONFIG_SEPARATE ? samples : 1u);
}

}  // namespace

Canvas Decode_tiff(std::FILE* file, const std::string& name) {
    Source source{file, name, 0, {}};
    if (!platform::Seek(file, 0, true) || (source.size = platform::Position(file)) < 0 || !platform::Seek(file, 0))
        throw Conversion_failure(name + ": cannot read the file again from its start");
    const std::unique_ptr<TIFFOpenOptions, Options_release> options(TIFFOpenOptionsAlloc());
    if (!options) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), Keep_first_error, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), Ignore_warning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(
        options.get(), static_cast<tmsize_t>(std::min<std::uint64_t>(
                           Raster_memory_limit(), static_cast<std::uint64_t>(std::numeric_limits<tmsize_t>::max()))));
    // "m": no memory mapping; libtiff reads only through these routines.
    const std::unique_ptr<TIFF, Tiff_release> tiff(TIFFClientOpenExt(name.c_str(), "rm", &source, Read, No_write,
                                                                     Seek, No_close, Size, No_map, No_unmap,
                                                                     options.get()));
    if (!tiff) Fail(name, source, "invalid header");
    std::uint32_t width = 0, height = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height))
        Fail(name, source, "no image size");
    Check_image_size(name, width, height, Decoder_bytes(tiff.get()), 4);
    if (!Data_within_file(tiff.get(), source.size)) Fail(name, source, "the file ends before its image data");

    char why[1024] = "";
    if (!TIFFRGBAImageOK(tiff.get(), why))
        throw Conversion_failure(name + ": unsupported TIFF image (" + why + ")");
    Tiff_image image;
    if (!TIFFRGBAImageBegin(&image.image, tiff.get(), 1, why)) Fail(name, source, why);
    // The rows as they are stored, not turned by the Orientation tag.
    image.image.req_orientation = image.image.orientation;
    Choose_routines(image);
    Pixels pixels = Allocate_pixels(size_t{width} * height * 4);
    const int done = TIFFRGBAImageGet(&image.image, reinterpret_cast<std::uint32_t*>(pixels.get()), width, height);
    TIFFRGBAImageEnd(&image.image);
    if (!done || !source.error.empty()) Fail(name, source, "corrupt image data");
    return Packed_canvas(width, height, std::move(pixels), 4);
}
