#include "conversion/heif/plugins.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "conversion/bytes.h"
#include "conversion/heif/libraries.h"

// The decoders that libheif 1.15 brings start threads of their own: a
// libde265 worker for every HEVC picture, and as many dav1d threads as the
// machine has cores. These do the same work on the calling thread, and give
// the same pixels: the planes as the decoders give them, with the same
// colour description.

namespace {

constexpr char no_words[] = "";
// Above libheif's own decoders for the same formats (100 and 150).
constexpr int priority = 1000;
// One image item holds one picture; a few more are tolerated, as libheif's
// security update tolerates them, and no more, so that an item cannot make
// the decoder work through a whole video.
constexpr int max_pictures = 8;

heif_error Ok() { return {heif_error_Ok, heif_suberror_Unspecified, no_words}; }
heif_error Failure(heif_suberror_code subcode = heif_suberror_Unspecified, const char* words = no_words) {
    return {heif_error_Decoder_plugin_error, subcode, words};
}
constexpr char too_many_pictures[] = "it holds more than eight pictures where one is expected";

// A colour description from the coded stream, attached to the image as
// libheif's decoders attach it; a value that libheif does not know is a
// warning on the image, not a failure.
void Set_colour(heif_image* image, int primaries, int transfer, int matrix, bool full_range) {
    heif_color_profile_nclx* nclx = libheif.heif_nclx_color_profile_alloc();
    if (nclx == nullptr) return;
    for (const heif_error& error :
         {libheif.heif_nclx_color_profile_set_color_primaries(nclx, static_cast<std::uint16_t>(primaries)),
          libheif.heif_nclx_color_profile_set_transfer_characteristics(nclx, static_cast<std::uint16_t>(transfer)),
          libheif.heif_nclx_color_profile_set_matrix_coefficients(nclx, static_cast<std::uint16_t>(matrix))})
        if (error.code != heif_error_Ok) libheif.heif_image_add_decoding_warning(image, error);
    nclx->full_range_flag = full_range;
    libheif.heif_image_set_nclx_color_profile(image, nclx);
    libheif.heif_nclx_color_profile_free(nclx);
}

// Copies one plane of `width` x `height` samples into a new plane of `image`.
heif_error Add_plane(heif_image* image, heif_channel channel, int width, int height, int bits,
                     const std::uint8_t* from, std::ptrdiff_t from_stride) {
    const heif_error added = libheif.heif_image_add_plane(image, channel, width, height, bits);
    if (added.code != heif_error_Ok) return added;
    int stride = 0;
    std::uint8_t* to = libheif.heif_image_get_plane(image, channel, &stride);
    const auto row_bytes = static_cast<std::size_t>(width) * ((bits + 7) / 8);
    for (int y = 0; y < height; ++y) std::memcpy(to + std::ptrdiff_t{y} * stride, from + y * from_stride, row_bytes);
    return Ok();
}

constexpr heif_channel planes[3] = {heif_channel_Y, heif_channel_Cb, heif_channel_Cr};

// --- HEVC through libde265.

struct Hevc_decoder {
    de265_decoder_context* context;
};

const char* Hevc_name() { return "libde265 HEVC decoder on the calling thread"; }
void Hevc_init() { libde265.de265_init(); }
void Hevc_deinit() { libde265.de265_free(); }
int Hevc_supports(heif_compression_format format) { return format == heif_compression_HEVC ? priority : 0; }

heif_error Hevc_new(void** decoder) {
    auto* hevc = new (std::nothrow) Hevc_decoder{libde265.de265_new_decoder()};
    if (hevc == nullptr || hevc->context == nullptr) {
        delete hevc;
        return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, no_words};
    }
    *decoder = hevc;
    return Ok();
}

void Hevc_free(void* decoder) {
    auto* hevc = static_cast<Hevc_decoder*>(decoder);
    libde265.de265_free_decoder(hevc->context);
    delete hevc;
}

void Ignore_strictness(void*, int) {}

// libheif's data are NAL units, each after its size in 4 bytes. An empty
// unit is skipped: libde265 would copy it from a null pointer.
heif_error Hevc_push(void* decoder, const void* data, size_t size) {
    auto* hevc = static_cast<Hevc_decoder*>(decoder);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    int pictures = 0;
    for (size_t at = 0; at < size;) {
        if (size - at < 4) return Failure(heif_suberror_End_of_data);
        const std::uint32_t length = Big_endian_32(bytes + at);
        at += 4;
        if (length > size - at) return Failure(heif_suberror_End_of_data);
        // A coded slice (type below 32) that begins a picture.
        if (length >= 3 && (bytes[at] >> 1 & 0x3f) < 32 && (bytes[at + 2] & 0x80) != 0 && ++pictures > max_pictures)
            return Failure(heif_suberror_Unspecified, too_many_pictures);
        if (length > 0 &&
            libde265.de265_push_NAL(hevc->context, bytes + at, static_cast<int>(length), 0, nullptr) != DE265_OK)
            return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, no_words};
        at += length;
    }
    return Ok();
}

heif_error Hevc_image(const de265_image* picture, heif_image** out) {
    const bool mono = libde265.de265_get_chroma_format(picture) == de265_chroma_mono;
    heif_error error = libheif.heif_image_create(
        libde265.de265_get_image_width(picture, 0), libde265.de265_get_image_height(picture, 0),
        mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr,
        static_cast<heif_chroma>(libde265.de265_get_chroma_format(picture)), out);
    if (error.code != heif_error_Ok) return error;
    const int bits = libde265.de265_get_bits_per_pixel(picture, 0);
    for (int c = 0; c < (mono ? 1 : 3); ++c) {
        int stride = 0;
        const std::uint8_t* plane = libde265.de265_get_image_plane(picture, c, &stride);
        const int width = libde265.de265_get_image_width(picture, c);
        const int height = libde265.de265_get_image_height(picture, c);
        if (libde265.de265_get_bits_per_pixel(picture, c) != bits)
            error = {heif_error_Unsupported_feature, heif_suberror_Unsupported_color_conversion, no_words};
        else if (width <= 0 || height <= 0)
            error = Failure(heif_suberror_Invalid_image_size);
        else
            error = Add_plane(*out, planes[c], width, height, bits, plane, stride);
        if (error.code != heif_error_Ok) {
            libheif.heif_image_release(*out);
            *out = nullptr;
            return error;
        }
    }
    Set_colour(*out, libde265.de265_get_image_colour_primaries(picture),
               libde265.de265_get_image_transfer_characteristics(picture),
               libde265.de265_get_image_matrix_coefficients(picture),
               libde265.de265_get_image_full_range_flag(picture) != 0);
    return Ok();
}

// Decodes everything pushed, and keeps the last picture, as libheif's own
// decoder does.
heif_error Hevc_decode(void* decoder, heif_image** out) {
    auto* hevc = static_cast<Hevc_decoder*>(decoder);
    *out = nullptr;
    libde265.de265_flush_data(hevc->context);
    int more = 0;
    do {
        more = 0;
        if (libde265.de265_decode(hevc->context, &more) != DE265_OK) break;
        if (const de265_image* picture = libde265.de265_get_next_picture(hevc->context)) {
            if (*out != nullptr) libheif.heif_image_release(*out);
            *out = nullptr;
            const heif_error error = Hevc_image(picture, out);
            if (error.code != heif_error_Ok) return error;
            libde265.de265_release_next_picture(hevc->context);
        }
    } while (more);
    return Ok();
}

constexpr heif_decoder_plugin hevc_plugin = {
    3, Hevc_name, Hevc_init, Hevc_deinit, Hevc_supports, Hevc_new, Hevc_free, Hevc_push, Hevc_decode,
    Ignore_strictness, "whitematte-libde265"};

// --- AV1 through dav1d.

struct Av1_decoder {
    Dav1dContext* context = nullptr;
    Dav1dData data{};
};

const char* Av1_name() { return "dav1d AV1 decoder on the calling thread"; }
int Av1_supports(heif_compression_format format) { return format == heif_compression_AV1 ? priority : 0; }

// dav1d's own lines on standard error would come before the program's.
void Quiet(void*, const char*, va_list) {}

heif_error Av1_new(void** decoder) {
    auto* av1 = new (std::nothrow) Av1_decoder;
    if (av1 == nullptr) return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, no_words};
    Dav1dSettings settings;
    dav1d.dav1d_default_settings(&settings);
    settings.n_threads = 1;
    settings.max_frame_delay = 1;
    settings.frame_size_limit = 32768u * 32768u;
    settings.all_layers = 0;
    settings.logger.callback = Quiet;
    if (dav1d.dav1d_open(&av1->context, &settings) != 0) {
        delete av1;
        return Failure();
    }
    *decoder = av1;
    return Ok();
}

void Av1_free(void* decoder) {
    auto* av1 = static_cast<Av1_decoder*>(decoder);
    if (av1->data.sz != 0) dav1d.dav1d_data_unref(&av1->data);
    dav1d.dav1d_close(&av1->context);
    delete av1;
}

// The number of frames among the OBUs of `bytes`, each with its size
// field as an image item stores them; stops where the sizes do not fit.
int Av1_frames(const std::uint8_t* bytes, size_t size) {
    int frames = 0;
    for (size_t at = 0; at < size;) {
        const int type = bytes[at] >> 3 & 0xf;
        const bool extension = (bytes[at] & 4) != 0;
        if ((bytes[at] & 2) == 0) return frames + (type == 3 || type == 6);
        at += extension ? 2 : 1;
        std::uint64_t length = 0;
        for (int i = 0;; ++i) {
            if (at >= size || i == 8) return frames;
            length |= std::uint64_t{bytes[at] & 0x7fu} << 7 * i;
            if ((bytes[at++] & 0x80) == 0) break;
        }
        if (type == 3 || type == 6) ++frames;
        if (length > size - at) return frames;
        at += static_cast<size_t>(length);
    }
    return frames;
}

heif_error Av1_push(void* decoder, const void* data, size_t size) {
    auto* av1 = static_cast<Av1_decoder*>(decoder);
    // An empty frame comes as a null pointer, which memcpy may not take
    // even for 0 bytes; dav1d would refuse its empty data anyway.
    if (size == 0) return Failure();
    if (Av1_frames(static_cast<const std::uint8_t*>(data), size) > max_pictures)
        return Failure(heif_suberror_Unspecified, too_many_pictures);
    std::uint8_t* copy = dav1d.dav1d_data_create(&av1->data, size);
    if (copy == nullptr) return {heif_error_Memory_allocation_error, heif_suberror_Unspecified, no_words};
    std::memcpy(copy, data, size);
    return Ok();
}

// Sends the data and takes the first picture, draining the decoder once
// all data is in, as libheif's own decoder does.
heif_error Av1_decode(void* decoder, heif_image** out) {
    auto* av1 = static_cast<Av1_decoder*>(decoder);
    Dav1dPicture frame{};
    for (bool drained = false;;) {
        const int sent = dav1d.dav1d_send_data(av1->context, &av1->data);
        if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) return Failure();
        const int got = dav1d.dav1d_get_picture(av1->context, &frame);
        if (got == DAV1D_ERR(EAGAIN) && !drained) {
            drained = av1->data.sz == 0;
            continue;
        }
        if (got < 0) return Failure();
        break;
    }
    heif_chroma chroma = heif_chroma_420;
    heif_colorspace colourspace = heif_colorspace_YCbCr;
    switch (frame.p.layout) {
        case DAV1D_PIXEL_LAYOUT_I420:
            break;
        case DAV1D_PIXEL_LAYOUT_I422:
            chroma = heif_chroma_422;
            break;
        case DAV1D_PIXEL_LAYOUT_I444:
            chroma = heif_chroma_444;
            break;
        case DAV1D_PIXEL_LAYOUT_I400:
            chroma = heif_chroma_monochrome;
            colourspace = heif_colorspace_monochrome;
            break;
        default:
            dav1d.dav1d_picture_unref(&frame);
            return Failure();
    }
    heif_image* image = nullptr;
    heif_error error = libheif.heif_image_create(frame.p.w, frame.p.h, colourspace, chroma, &image);
    if (error.code == heif_error_Ok) {
        Set_colour(image, frame.seq_hdr->pri, frame.seq_hdr->trc, frame.seq_hdr->mtrx, frame.seq_hdr->color_range != 0);
        for (int c = 0; c < (chroma == heif_chroma_monochrome ? 1 : 3) && error.code == heif_error_Ok; ++c) {
            const bool across = c > 0 && chroma != heif_chroma_444;
            const bool down = c > 0 && chroma == heif_chroma_420;
            error = Add_plane(image, planes[c], across ? (frame.p.w + 1) / 2 : frame.p.w,
                              down ? (frame.p.h + 1) / 2 : frame.p.h, frame.p.bpc,
                              static_cast<const std::uint8_t*>(frame.data[c]), frame.stride[c > 0 ? 1 : 0]);
        }
        if (error.code != heif_error_Ok) libheif.heif_image_release(image);
    }
    dav1d.dav1d_picture_unref(&frame);
    if (error.code != heif_error_Ok) return error;
    *out = image;
    return Ok();
}

constexpr heif_decoder_plugin av1_plugin = {
    3, Av1_name, nullptr, nullptr, Av1_supports, Av1_new, Av1_free, Av1_push, Av1_decode,
    Ignore_strictness, "whitematte-dav1d"};

}  // namespace

void Register_heif_decoders() {
    static const bool registered = [] {
        libheif.heif_register_decoder_plugin(&hevc_plugin);
        libheif.heif_register_decoder_plugin(&av1_plugin);
        return true;
    }();
    (void)registered;
}
