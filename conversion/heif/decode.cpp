#include "conversion/heif/decode.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conversion/bytes.h"
#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/heif/libraries.h"
#include "conversion/heif/plugins.h"
#include "conversion/heif/references.h"
#include "conversion/image_limits.h"
#include "platform/platform.h"

namespace {

// What libheif reads through.
struct Source {
    std::FILE* file;
    std::int64_t size;
    const std::vector<Heif_plan::Hidden>* hidden;
    bool read_failed = false;
};

std::int64_t Position(void* source) { return platform::Position(static_cast<Source*>(source)->file); }

// Reads as the file holds it, with the plan's hidden bytes as 0.
int Read(void* data, size_t size, void* user_data) {
    auto* source = static_cast<Source*>(user_data);
    const std::int64_t from = platform::Position(source->file);
    if (std::fread(data, 1, size, source->file) != size) {
        if (std::ferror(source->file)) source->read_failed = true;
        return 1;
    }
    const auto end = from + static_cast<std::int64_t>(size);
    auto* bytes = static_cast<std::uint8_t*>(data);
    for (auto hidden = std::lower_bound(source->hidden->begin(), source->hidden->end(), from,
                                        [](const Heif_plan::Hidden& h, std::int64_t at) { return h.at + h.bytes <= at; });
         hidden != source->hidden->end() && hidden->at < end; ++hidden)
        for (std::int64_t at = std::max(hidden->at, from); at < std::min(hidden->at + hidden->bytes, end); ++at)
            bytes[at - from] = 0;
    return 0;
}

int Seek(std::int64_t position, void* source) {
    return platform::Seek(static_cast<Source*>(source)->file, position) ? 0 : 1;
}

heif_reader_grow_status Wait_for_file_size(std::int64_t size, void* source) {
    return size <= static_cast<Source*>(source)->size ? heif_reader_grow_status_size_reached
                                                      : heif_reader_grow_status_size_beyond_eof;
}

constexpr heif_reader reader = {1, Position, Read, Seek, Wait_for_file_size};

struct Context_release {
    void operator()(heif_context* context) const { libheif.heif_context_free(context); }
};
struct Handle_release {
    void operator()(heif_image_handle* handle) const { libheif.heif_image_handle_release(handle); }
};
struct Options_release {
    void operator()(heif_decoding_options* options) const { libheif.heif_decoding_options_free(options); }
};

// libheif's message without the names of its error code, which comes first,
// and of an unspecified subcode, nor its line end: what it found, as
// "No 'meta' box".
std::string Detail(const heif_error& error) {
    std::string text = error.message == nullptr ? "" : error.message;
    if (const size_t colon = text.find(": "); colon != std::string::npos) text.erase(0, colon + 2);
    if (text.starts_with("Unspecified: ")) text.erase(0, 13);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '.')) text.pop_back();
    // A decoder's failure comes with no words of its own.
    if (text.empty() || text == "Unspecified") return "corrupt image data";
    return text;
}

// libheif's errors in the user's words.
void Check(const heif_error& error, const Source& source, const std::string& name, const std::string& format) {
    if (error.code == heif_error_Ok) return;
    if (source.read_failed) Fail_to_read(name);
    const std::string damaged = name + ": damaged " + format + " image (";
    // The sizes that libheif checks are checked before it starts; what it
    // refuses beyond that is asked of it by a damaged file.
    if (error.subcode == heif_suberror_Security_limit_exceeded)
        throw Conversion_failure(damaged + "it asks for more memory or work than its size needs)");
    if (error.subcode == heif_suberror_End_of_data) throw Conversion_failure(damaged + "the file ends too early)");
    if (error.subcode == heif_suberror_No_item_data) throw Conversion_failure(damaged + "one of its images has no data)");
    if (error.subcode == heif_suberror_Unsupported_color_conversion)
        throw Conversion_failure(name + ": damaged or unsupported " + format +
                                 " image (its colour and alpha planes do not make one RGB image)");
    switch (error.code) {
        case heif_error_Memory_allocation_error:
            throw std::bad_alloc();
        case heif_error_Unsupported_filetype:
        case heif_error_Unsupported_feature:
            throw Conversion_failure(name + ": unsupported " + format + " image (" + Detail(error) + ")");
        default:
            throw Conversion_failure(name + ": damaged " + format + " image (" + Detail(error) + ")");
    }
}

// libheif's own limit on either side of an image.
constexpr std::uint32_t max_heif_side = 32768;

// What the decoding holds besides the canvas, a pixel: the decoded planes
// (at most 4:4:4 with alpha), libheif's interleaved RGBA made from them, and
// the frames the AV1 or HEVC decoder keeps.
std::uint64_t Decoder_bytes(std::uint64_t width, std::uint64_t height, int bits) {
    return width * height * (bits > 8 ? 2 : 1) * (4 + 4 + 3);
}

void Release_image(void* image) { libheif.heif_image_release(static_cast<heif_image*>(image)); }

}  // namespace

Canvas Decode_heif(std::FILE* file, const std::string& name, const std::string& format) {
    const auto size = static_cast<std::int64_t>(File_size(file, name));
    Seek_to(file, name, 0);
    const Heif_plan plan = Plan_heif_decoding(file, size);
    if (!plan.fault.empty())
        throw Conversion_failure(name + (plan.unsupported ? ": unsupported " : ": damaged ") + format + " image (" +
                                 plan.fault + ")");
    if (plan.width > max_heif_side || plan.height > max_heif_side)
        throw Conversion_failure(name + ": unsupported " + format + " image (it is " + std::to_string(plan.width) +
                                 " x " + std::to_string(plan.height) + " pixels; libheif decodes at most " +
                                 std::to_string(max_heif_side) + " on either side)");
    Source source{file, size, &plan.hidden};
    Load_heif_libraries(name, format);
    Register_heif_decoders();
    const std::unique_ptr<heif_context, Context_release> context(libheif.heif_context_alloc());
    if (!context) throw std::bad_alloc();
    // A grid's tiles are decoded one after another on this thread.
    libheif.heif_context_set_max_decoding_threads(context.get(), 0);
    Check(libheif.heif_context_read_from_reader(context.get(), &reader, &source, nullptr), source, name, format);
    heif_image_handle* primary = nullptr;
    Check(libheif.heif_context_get_primary_image_handle(context.get(), &primary), source, name, format);
    const std::unique_ptr<heif_image_handle, Handle_release> handle(primary);

    // The size before any rotation, which is not applied.
    const int bits = libheif.heif_image_handle_get_luma_bits_per_pixel(handle.get());
    const bool alpha = libheif.heif_image_handle_has_alpha_channel(handle.get());
    const auto width = static_cast<std::uint32_t>(libheif.heif_image_handle_get_ispe_width(handle.get()));
    const auto height = static_cast<std::uint32_t>(libheif.heif_image_handle_get_ispe_height(handle.get()));
    Check_image_size(name, width, height, Decoder_bytes(width, height, bits), 3);
    // A grid's or overlay's canvas is as large as its own description says,
    // which a damaged file can make millions of times its header's size, and
    // libheif checks that canvas only against its limit on either side. So
    // the limit becomes the header's longer side, and such a canvas is
    // refused before it is made; the coded images have been checked against
    // the same limit.
    libheif.heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(Heif_side_limit(width, height)));

    const std::unique_ptr<heif_decoding_options, Options_release> options(libheif.heif_decoding_options_alloc());
    if (!options) throw std::bad_alloc();
    options->ignore_transformations = 1;
    const bool wide = bits > 8;
    const heif_chroma chroma = wide ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_image* decoded = nullptr;
    const heif_error decoding =
        libheif.heif_decode_image(handle.get(), &decoded, heif_colorspace_RGB, chroma, options.get());
    if (decoding.subcode == heif_suberror_Security_limit_exceeded &&
        Detail(decoding).find("Image size ") != std::string::npos)
        throw Conversion_failure(name + ": damaged " + format + " image (its grid or overlay is larger than the " +
                                 std::to_string(width) + " x " + std::to_string(height) + " pixels it declares)");
    Check(decoding, source, name, format);
    // libheif's image becomes the canvas: its rows are put onto white where
    // they lie, and the encoder reads them there.
    Canvas bg;
    bg.width = width;
    bg.height = height;
    int stride = 0;
    std::uint8_t* plane = libheif.heif_image_get_plane(decoded, heif_channel_interleaved, &stride);
    if (plane == nullptr) {
        libheif.heif_image_release(decoded);
        throw Conversion_failure(name + ": damaged " + format + " image (it decodes to no pixels)");
    }
    bg.pixels = Library_pixels(plane, decoded, Release_image);
    bg.stride = static_cast<size_t>(stride);
    const int sample_bits = libheif.heif_image_get_bits_per_pixel_range(decoded, heif_channel_interleaved);
    if (libheif.heif_image_get_width(decoded, heif_channel_interleaved) != static_cast<int>(width) ||
        libheif.heif_image_get_height(decoded, heif_channel_interleaved) != static_cast<int>(height) ||
        sample_bits < 8 || sample_bits > 16 || (sample_bits > 8) != wide)
        throw Conversion_failure(name + ": damaged " + format + " image (its decoded image does not match its header)");

    const bool premultiplied = alpha && libheif.heif_image_is_premultiplied_alpha(decoded);
    bg.pixel_bytes = alpha && !wide ? 4 : 3;
    for (std::uint32_t y = 0; y < height; ++y) {
        if (wide)
            Deep_row_onto_white(bg.Row(y), width, alpha ? 4 : 3, (1u << sample_bits) - 1, premultiplied);
        else if (premultiplied)
            Flatten_premultiplied_rgba_pixels(bg.Row(y), width);
        else if (alpha)
            Flatten_rgba_pixels(bg.Row(y), width);
    }
    return bg;
}
