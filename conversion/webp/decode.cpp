#include "conversion/webp/decode.h"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "conversion/bytes.h"
#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/image_limits.h"

namespace {

constexpr size_t riff_header_bytes = 8;  // "RIFF" and the size of what follows

[[noreturn]] void Fail(const std::string& name, const std::string& what) {
    throw Conversion_failure(name + ": damaged WebP image (" + what + ")");
}

// libwebp decodes from memory: the whole RIFF container is read, as far as
// its header says it goes and the file holds. What follows it is ignored.
std::vector<std::uint8_t> Read_container(std::FILE* file, const std::string& name) {
    Seek_to(file, name, 0);
    std::vector<std::uint8_t> bytes(riff_header_bytes);
    if (std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size() && std::ferror(file)) Fail_to_read(name);
    const std::uint64_t declared = riff_header_bytes + std::uint64_t{Little_endian_32(bytes.data() + 4)};
    // Grown as data arrives, so a header that claims more than the file
    // holds allocates nothing for it.
    constexpr size_t step = size_t{1} << 20;
    size_t length = riff_header_bytes;
    while (length < declared) {
        const size_t wanted = static_cast<size_t>(std::min<std::uint64_t>(declared - length, step));
        bytes.resize(length + wanted);
        const size_t got = std::fread(bytes.data() + length, 1, wanted, file);
        length += got;
        if (got < wanted) {
            if (std::ferror(file)) Fail_to_read(name);
            break;
        }
    }
    bytes.resize(length);
    return bytes;
}

// libwebp's status codes, in the user's words.
[[noreturn]] void Fail_decoding(const std::string& name, VP8StatusCode status) {
    switch (status) {
        case VP8_STATUS_OUT_OF_MEMORY:
            throw std::bad_alloc();
        case VP8_STATUS_NOT_ENOUGH_DATA:
        case VP8_STATUS_SUSPENDED:
            Fail(name, "the image data ends too early");
        case VP8_STATUS_UNSUPPORTED_FEATURE:
            throw Conversion_failure(name + ": unsupported WebP image (it uses a feature that libwebp "
                                            "cannot decode)");
        case VP8_STATUS_BITSTREAM_ERROR:
            Fail(name, "corrupt image data");
        default:
            Fail(name, "invalid image header");
    }
}

// A lossless image keeps 4 bytes a pixel of ARGB in libwebp while it
// decodes, besides the canvas.
std::uint64_t Decoder_bytes(bool lossless, std::uint64_t width, std::uint64_t height) {
    return lossless ? 4 * width * height : 0;
}

// A lossy image without alpha decodes straight to RGB. One with alpha
// decodes to RGBA, flattened where it lies, and so does every lossless one:
// its pixels carry alpha whatever its header declares (an index beyond its
// palette is transparent), which RGB would drop.
int Pixel_bytes(bool lossless, bool has_alpha) { return lossless || has_alpha ? 4 : 3; }

struct Demux_release {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

struct Frame {
    WebPIterator iterator{};
    ~Frame() { WebPDemuxReleaseIterator(&iterator); }
};

}  // namespace

Canvas Decode_webp(std::FILE* file, const std::string& name) {
    const std::vector<std::uint8_t> bytes = Read_container(file, name);
    // The size in the first header (VP8X's canvas, or the image's own) is
    // checked first, so that a huge claim is refused as such even in a file
    // that is damaged further on.
    WebPBitstreamFeatures features;
    const bool known = WebPGetFeatures(bytes.data(), bytes.size(), &features) == VP8_STATUS_OK;
    if (known) {
        const bool lossless = features.format == 2;
        Check_image_size(name, static_cast<std::uint32_t>(features.width), static_cast<std::uint32_t>(features.height),
                         Decoder_bytes(lossless, static_cast<std::uint32_t>(features.width),
                                       static_cast<std::uint32_t>(features.height)),
                         Pixel_bytes(lossless, features.has_alpha != 0));
    }
    const WebPData data = {bytes.data(), bytes.size()};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    // Partial, so that a file that ends early can be told from a broken one.
    const std::unique_ptr<WebPDemuxer, Demux_release> demux(WebPDemuxPartial(&data, &state));
    if (state == WEBP_DEMUX_PARSING_HEADER || state == WEBP_DEMUX_PARSED_HEADER)
        Fail(name, "the file ends too early");
    if (demux == nullptr || state != WEBP_DEMUX_DONE) Fail(name, "invalid container");

    const std::uint32_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const std::uint32_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    Frame first;
    if (!WebPDemuxGetFrame(demux.get(), 1, &first.iterator)) Fail(name, "it holds no image");
    const WebPIterator& frame = first.iterator;
    WebPBitstreamFeatures image;
    const bool lossless = WebPGetFeatures(frame.fragment.bytes, frame.fragment.size, &image) == VP8_STATUS_OK &&
                          image.format == 2;
    const int pixel_bytes = Pixel_bytes(lossless, frame.has_alpha != 0);
    Check_image_size(name, width, height,
                     Decoder_bytes(lossless, static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height)),
                     pixel_bytes);

    const size_t stride = size_t{width} * static_cast<unsigned>(pixel_bytes);
    Pixels pixels = Allocate_pixels(stride * height);
    // The demuxer has checked that the frame lies within the canvas; the
    // canvas around it starts out transparent (RGBA) or white (RGB).
    if (frame.x_offset != 0 || frame.y_offset != 0 || std::uint32_t(frame.width) != width ||
        std::uint32_t(frame.height) != height)
        std::memset(pixels.get(), pixel_bytes == 3 ? 255 : 0, stride * height);
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) throw Conversion_failure(name + ": the WebP library does not match its header");
    config.output.colorspace = pixel_bytes == 3 ? MODE_RGB : MODE_RGBA;  // straight alpha, not premultiplied
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba =
        pixels.get() + size_t(frame.y_offset) * stride + size_t(frame.x_offset) * static_cast<unsigned>(pixel_bytes);
    config.output.u.RGBA.stride = static_cast<int>(stride);
    config.output.u.RGBA.size =
        stride * size_t(frame.height - 1) + size_t(frame.width) * static_cast<unsigned>(pixel_bytes);
    const VP8StatusCode status = WebPDecode(frame.fragment.bytes, frame.fragment.size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) Fail_decoding(name, status);
    if (pixel_bytes == 3) return Packed_canvas(width, height, std::move(pixels), 3);
    return Flatten_rgba(width, height, std::move(pixels));
}
