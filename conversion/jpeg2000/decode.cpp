#include "conversion/jpeg2000/decode.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conversion/bytes.h"
#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/image_limits.h"
#include "conversion/jpeg2000/headers.h"
#include "conversion/jpeg2000/library.h"
#include "platform/platform.h"

namespace {

// What OpenJPEG reads through, and what it has said.
struct Source {
    std::FILE* file;
    bool read_failed = false;
    std::string error;
    std::string warning;
};

OPJ_SIZE_T Read(void* buffer, OPJ_SIZE_T bytes, void* user_data) {
    auto* source = static_cast<Source*>(user_data);
    const size_t got = std::fread(buffer, 1, bytes, source->file);
    if (got == 0) {
        if (std::ferror(source->file)) source->read_failed = true;
        return static_cast<OPJ_SIZE_T>(-1);
    }
    return got;
}

OPJ_OFF_T Skip(OPJ_OFF_T bytes, void* user_data) {
    auto* source = static_cast<Source*>(user_data);
    const std::int64_t at = platform::Position(source->file);
    if (at < 0 || !platform::Seek(source->file, at + bytes)) return -1;
    return bytes;
}

OPJ_BOOL Seek(OPJ_OFF_T at, void* user_data) {
    return platform::Seek(static_cast<Source*>(user_data)->file, at) ? OPJ_TRUE : OPJ_FALSE;
}

// OpenJPEG's message without its line end; the first one of each kind is
// the one that says what went wrong.
void Keep(std::string& kept, const char* message) {
    if (!kept.empty() || message == nullptr) return;
    kept = message;
    while (!kept.empty() && (kept.back() == '\n' || kept.back() == ' ' || kept.back() == '.')) kept.pop_back();
}

void On_error(const char* message, void* source) { Keep(static_cast<Source*>(source)->error, message); }
void On_warning(const char* message, void* source) { Keep(static_cast<Source*>(source)->warning, message); }
void On_info(const char*, void*) {}

struct Codec_release {
    decltype(&opj_destroy_codec) destroy;
    void operator()(opj_codec_t* codec) const { destroy(codec); }
};
struct Stream_release {
    decltype(&opj_stream_destroy) destroy;
    void operator()(opj_stream_t* stream) const { destroy(stream); }
};
struct Image_release {
    decltype(&opj_image_destroy) destroy;
    void operator()(opj_image_t* image) const { destroy(image); }
};

[[noreturn]] void Fail(const std::string& name, const std::string& what) {
    throw Conversion_failure(name + ": damaged JPEG 2000 image (" + what + ")");
}

[[noreturn]] void Unsupported(const std::string& name, const std::string& what) {
    throw Conversion_failure(name + ": unsupported JPEG 2000 image (" + what + ")");
}

// OpenJPEG's failure in the user's words: a file that its own headers, or
// OpenJPEG, find cut short is said to be so; anything else is `otherwise`.
[[noreturn]] void Fail_decoding(const std::string& name, const Source& source, const Jpeg2000_plan& plan,
                                const std::string& otherwise) {
    if (source.read_failed) Fail_to_read(name);
    const std::string& said = source.error.empty() ? source.warning : source.error;
    if (plan.ends_early || said.starts_with("Stream too short") ||
        said.starts_with("Tile part length size inconsistent with stream length"))
        Fail(name, "the file ends too early");
    Fail(name, otherwise);
}

// The memory OpenJPEG holds while it decodes, besides the canvas, as
// measured: 4 bytes for each sample of each component, in the image it
// returns and in the tile it decodes (one and the same where the image is one
// tile); its structures for code-blocks and precincts; 2 KB for each tile and
// as much for each resolution of each of its components; the compressed
// data, at most the file; and a palette's channels, made from the decoded
// indices.
std::uint64_t Decoder_bytes(const Jpeg2000_plan& plan, std::uint64_t file_size) {
    const std::uint64_t pixels = std::uint64_t{plan.width} * plan.height, samples = pixels * plan.components;
    const std::uint64_t tile = plan.tiles > 1 ? plan.tile_samples * 4 : 0;
    return samples * 4 + static_cast<std::uint64_t>(static_cast<double>(samples) * plan.structure_bytes) +
           std::uint64_t{plan.tiles} * 2048 * (1 + std::uint64_t{plan.components} * plan.resolutions) + tile +
           file_size + pixels * 4 * plan.palette_channels;
}

// Where each pixel's sample of a component lies: as opj_decompress brings a
// subsampled component to the image's size, each sample covers dx x dy
// pixels from the component's origin on the image's grid, and the pixels
// before that origin (fewer than dx or dy) are 0.
struct Plane {
    const OPJ_INT32* data;
    std::vector<std::int64_t> columns;  // the sample's index in its row, or -1
    std::vector<std::int64_t> rows;     // where its row starts, or -1
    std::int32_t adjust;                // added to a signed component's samples
    std::uint32_t max;

    std::int64_t Value(std::uint32_t x, std::uint32_t y) const {
        const std::int64_t row = rows[y], column = columns[x];
        if (row < 0 || column < 0) return 0;
        return std::clamp<std::int64_t>(std::int64_t{data[row + column]} + adjust, 0, max);
    }
};

// One axis of a component: for each of the image's `size` pixels from
// `image_origin`, the index of its sample, or -1 before the component's first.
// False where the component's samples do not reach the image's far side.
bool Map_axis(std::uint32_t image_origin, std::uint32_t size, std::uint32_t step, std::uint32_t origin,
              std::uint32_t samples, std::int64_t scale, std::vector<std::int64_t>& out) {
    const std::uint64_t first = std::uint64_t{step} * origin;
    if (first < image_origin || first - image_origin >= step) return false;
    const std::uint64_t offset = first - image_origin;
    out.resize(size);
    for (std::uint32_t i = 0; i < size; ++i) {
        if (i < offset) {
            out[i] = -1;
            continue;
        }
        const std::uint64_t index = (i - offset) / step;
        if (index >= samples) return false;
        out[i] = static_cast<std::int64_t>(index) * scale;
    }
    return true;
}

Plane Plane_of(const std::string& name, const opj_image_t& image, std::uint32_t component, bool raw) {
    const opj_image_comp_t& c = image.comps[component];
    if (c.data == nullptr || c.dx == 0 || c.dy == 0 || c.prec == 0 || c.prec > 31)
        Fail(name, "a component decodes to no samples");
    Plane plane{c.data, {}, {}, 0, static_cast<std::uint32_t>((std::uint64_t{1} << c.prec) - 1)};
    if (c.sgnd && !raw) plane.adjust = static_cast<std::int32_t>(std::uint32_t{1} << (c.prec - 1));
    if (!Map_axis(image.x0, image.x1 - image.x0, c.dx, c.x0, c.w, 1, plane.columns) ||
        !Map_axis(image.y0, image.y1 - image.y0, c.dy, c.y0, c.h, c.w, plane.rows))
        Fail(name, "a component does not cover the image");
    return plane;
}

// sYCC to RGB as opj_decompress converts it (its color_sycc_to_rgb), in its
// arithmetic: the components' offset removed, products in double precision
// truncated, each value clamped to the components' range.
void Sycc_to_rgb(std::int64_t y, std::int64_t cb, std::int64_t cr, int precision, std::int64_t rgb[3]) {
    const int offset = 1 << (precision - 1);
    const std::int64_t top = (std::int64_t{1} << precision) - 1;
    const int luma = static_cast<int>(y), blue = static_cast<int>(cb) - offset, red = static_cast<int>(cr) - offset;
    rgb[0] = std::clamp<std::int64_t>(luma + static_cast<int>(1.402 * static_cast<float>(red)), 0, top);
    rgb[1] = std::clamp<std::int64_t>(
        luma - static_cast<int>(0.344 * static_cast<float>(blue) + 0.714 * static_cast<float>(red)), 0, top);
    rgb[2] = std::clamp<std::int64_t>(luma + static_cast<int>(1.772 * static_cast<float>(blue)), 0, top);
}

// What the components mean: their colour space, which are colour and which
// one is alpha (and whether premultiplied).
struct Layout {
    std::vector<std::uint32_t> colour;  // 1 (grey) or 3 (RGB or sYCC)
    int alpha = -1;
    bool premultiplied = false;
    bool sycc = false;
};

Layout Layout_of(const std::string& name, const opj_image_t& image, bool codestream) {
    const std::uint32_t count = image.numcomps;
    if (count == 0) Fail(name, "it has no components");
    if (count > 4)
        Unsupported(name, "it has " + std::to_string(count) + " components, and only grey or colour, each with "
                          "or without alpha, are read");
    switch (image.color_space) {
        case OPJ_CLRSPC_CMYK:
            Unsupported(name, "CMYK colour");
        case OPJ_CLRSPC_EYCC:
            Unsupported(name, "e-sYCC colour");
        default:
            break;
    }
    // OpenJPEG gives CIE L*a*b* as an unknown colour space with an empty
    // profile that holds its parameters.
    if (image.color_space == OPJ_CLRSPC_UNKNOWN && image.icc_profile_buf != nullptr && image.icc_profile_len == 0)
        Unsupported(name, "CIE L*a*b* colour");
    Layout layout;
    std::vector<std::uint32_t> others;
    for (std::uint32_t i = 0; i < count; ++i) {
        // A JP2 file declares its opacity in its channel definition box: 1
        // is alpha, 2 premultiplied alpha. A codestream cannot, and its
        // second component of two or fourth of four is alpha, as
        // opj_decompress and Pillow read it.
        const bool declared = image.comps[i].alpha == 1 || image.comps[i].alpha == 2;
        const bool alpha = codestream ? (count == 2 || count == 4) && i == count - 1 : declared;
        if (alpha && layout.alpha < 0) {
            layout.alpha = static_cast<int>(i);
            layout.premultiplied = image.comps[i].alpha == 2;
        } else if (!alpha) {
            others.push_back(i);
        }
    }
    // As opj_decompress: one or two components are grey whatever the file
    // says, and three whose second is subsampled (as sYCC's colour usually
    // is) are sYCC.
    const bool grey = count <= 2 || image.color_space == OPJ_CLRSPC_GRAY || others.size() < 3;
    layout.colour.assign(others.begin(), others.begin() + (grey ? 1 : 3));
    layout.sycc = !grey && (image.color_space == OPJ_CLRSPC_SYCC ||
                            (count == 3 && image.comps[0].dx == image.comps[0].dy && image.comps[1].dx != 1));
    if (layout.sycc) {
        // The subsamplings that opj_decompress converts: none, 4:2:2, 4:2:0.
        const opj_image_comp_t* c = image.comps;
        const bool known = c[0].dx == 1 && c[0].dy == 1 && c[1].dx == c[2].dx && c[1].dy == c[2].dy &&
                           ((c[1].dx == 1 && c[1].dy == 1) || (c[1].dx == 2 && c[1].dy <= 2));
        if (!known) Unsupported(name, "its sYCC colour is subsampled in a way that OpenJPEG does not convert");
    }
    return layout;
}

}  // namespace

Canvas Decode_jpeg2000(std::FILE* file, const std::string& name, bool codestream) {
    const std::uint64_t size = File_size(file, name);
    const Jpeg2000_plan plan = Plan_jpeg2000(file, size, codestream);
    if (!plan.fault.empty()) Fail(name, plan.fault);
    // OpenJPEG sets up every tile as it reads the header, so the size and
    // the tiles are checked before it starts.
    if (plan.read) {
        Check_image_size(name, plan.width, plan.height, Decoder_bytes(plan, size), 3);
        // Each component counted at the image's size: a subsampled one costs
        // less, a palette's channels more.
        Check_decoding_work(name, plan.width, plan.height,
                            std::uint64_t{plan.width} * plan.height * plan.components, size);
        // It would leave the tiles that a file lacks black, without a word.
        if (plan.missing_tiles > 0)
            Fail(name, plan.ends_early   ? "the file ends too early"
                       : plan.tiles == 1 ? "its tile is missing"
                                         : std::to_string(plan.missing_tiles) + " of its " +
                                               std::to_string(plan.tiles) + " tiles are missing");
    }
    Seek_to(file, name, 0);
    // OpenJPEG starts the threads this names as it makes its decoder.
    platform::Set_environment("OPJ_NUM_THREADS", nullptr);
    const Openjpeg_library& opj = Openjpeg(name);
    const std::unique_ptr<opj_codec_t, Codec_release> codec(
        opj.opj_create_decompress(codestream ? OPJ_CODEC_J2K : OPJ_CODEC_JP2), Codec_release{opj.opj_destroy_codec});
    if (!codec) throw std::bad_alloc();
    Source source{file, false, {}, {}};
    opj.opj_set_error_handler(codec.get(), On_error, &source);
    opj.opj_set_warning_handler(codec.get(), On_warning, &source);
    opj.opj_set_info_handler(codec.get(), On_info, &source);
    // Full resolution, every layer.
    opj_dparameters_t parameters;
    opj.opj_set_default_decoder_parameters(&parameters);
    if (!opj.opj_setup_decoder(codec.get(), &parameters)) throw std::bad_alloc();
    // Data that end early are an error, not a picture of what arrived.
    opj.opj_decoder_set_strict_mode(codec.get(), OPJ_TRUE);
    opj.opj_codec_set_threads(codec.get(), 0);

    const std::unique_ptr<opj_stream_t, Stream_release> stream(opj.opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_TRUE),
                                                               Stream_release{opj.opj_stream_destroy});
    if (!stream) throw std::bad_alloc();
    opj.opj_stream_set_user_data(stream.get(), &source, nullptr);
    opj.opj_stream_set_user_data_length(stream.get(), size);
    opj.opj_stream_set_read_function(stream.get(), Read);
    opj.opj_stream_set_skip_function(stream.get(), Skip);
    opj.opj_stream_set_seek_function(stream.get(), Seek);

    opj_image_t* header = nullptr;
    const bool read = opj.opj_read_header(stream.get(), codec.get(), &header);
    const std::unique_ptr<opj_image_t, Image_release> image(header, Image_release{opj.opj_image_destroy});
    if (!read || !image) Fail_decoding(name, source, plan, "invalid header");
    if (image->x1 <= image->x0 || image->y1 <= image->y0) Fail(name, "the image has no pixels");
    const std::uint32_t width = image->x1 - image->x0, height = image->y1 - image->y0;
    if (!plan.read || width != plan.width || height != plan.height || image->numcomps != plan.components)
        Fail(name, "its header does not describe the image it holds");
    if (!opj.opj_decode(codec.get(), stream.get(), image.get()) || !opj.opj_end_decompress(codec.get(), stream.get()))
        Fail_decoding(name, source, plan, "corrupt image data");
    if (source.read_failed) Fail_to_read(name);
    // What OpenJPEG warns of as it decodes is damage it has patched over.
    if (!source.warning.empty()) Fail(name, "corrupt image data");

    const Layout layout = Layout_of(name, *image, codestream);
    std::vector<Plane> colour;
    for (std::uint32_t component : layout.colour) colour.push_back(Plane_of(name, *image, component, layout.sycc));
    const bool alpha = layout.alpha >= 0;
    const Plane opacity = alpha ? Plane_of(name, *image, static_cast<std::uint32_t>(layout.alpha), false) : Plane{};
    const int sycc_precision = static_cast<int>(image->comps[0].prec);
    if (layout.sycc && (sycc_precision < 2 || sycc_precision > 30))
        Unsupported(name, "sYCC colour of " + std::to_string(sycc_precision) + " bits");

    Pixels pixels = Allocate_pixels(size_t{width} * height * 3);
    std::uint8_t* out = pixels.get();
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x, out += 3) {
            std::uint8_t rgb[3];
            if (layout.sycc) {
                std::int64_t converted[3];
                Sycc_to_rgb(colour[0].Value(x, y), colour[1].Value(x, y), colour[2].Value(x, y), sycc_precision,
                            converted);
                const std::uint64_t top = (std::uint64_t{1} << sycc_precision) - 1;
                for (int c = 0; c < 3; ++c) rgb[c] = To_8_bits<std::uint64_t>(static_cast<std::uint64_t>(converted[c]), top);
            } else {
                for (size_t c = 0; c < 3; ++c) {
                    const Plane& plane = colour[colour.size() == 1 ? 0 : c];
                    rgb[c] = To_8_bits<std::uint64_t>(static_cast<std::uint64_t>(plane.Value(x, y)), plane.max);
                }
            }
            const std::uint8_t a =
                alpha ? To_8_bits<std::uint64_t>(static_cast<std::uint64_t>(opacity.Value(x, y)), opacity.max) : 255;
            for (int c = 0; c < 3; ++c)
                out[c] = layout.premultiplied ? Premultiplied_over_white(rgb[c], a) : Over_white(rgb[c], a);
        }
    }
    return Packed_canvas(width, height, std::move(pixels), 3);
}
