#include "conversion/jxl/decode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "conversion/bytes.h"
#include "conversion/composite.h"
#include "conversion/flatten.h"
#include "conversion/image_limits.h"
#include "conversion/jxl/library.h"
#include "platform/platform.h"

namespace {

[[noreturn]] void Fail(const std::string& name, const std::string& what) {
    throw Conversion_failure(name + ": damaged JPEG XL image (" + what + ")");
}

[[noreturn]] void Unsupported(const std::string& name, const std::string& what) {
    throw Conversion_failure(name + ": unsupported JPEG XL image (" + what + ")");
}

struct Decoder_release {
    decltype(&JxlDecoderDestroy) destroy;
    void operator()(JxlDecoder* decoder) const { destroy(decoder); }
};
using Decoder = std::unique_ptr<JxlDecoder, Decoder_release>;

// A decoder of `bytes`, all of them given, on the calling thread (no
// parallel runner), for `events`; rotations and mirrorings are not applied.
Decoder Decoder_of(const Jxl_library& jxl, const std::vector<std::uint8_t>& bytes, int events, bool coalescing) {
    Decoder decoder(jxl.JxlDecoderCreate(nullptr), Decoder_release{jxl.JxlDecoderDestroy});
    if (!decoder) throw std::bad_alloc();
    if (jxl.JxlDecoderSubscribeEvents(decoder.get(), events) != JXL_DEC_SUCCESS ||
        jxl.JxlDecoderSetKeepOrientation(decoder.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
        jxl.JxlDecoderSetCoalescing(decoder.get(), coalescing ? JXL_TRUE : JXL_FALSE) != JXL_DEC_SUCCESS ||
        jxl.JxlDecoderSetInput(decoder.get(), bytes.data(), bytes.size()) != JXL_DEC_SUCCESS)
        throw std::bad_alloc();
    return decoder;
}

// The next event. The input is left open until libjxl asks for more, so
// that a file that ends early is told from a damaged one: then it is closed,
// which a container whose last box runs to the file's end needs, and any
// failure after that is the file's end.
JxlDecoderStatus Next(const Jxl_library& jxl, JxlDecoder* decoder) {
    const JxlDecoderStatus status = jxl.JxlDecoderProcessInput(decoder);
    if (status != JXL_DEC_NEED_MORE_INPUT) return status;
    jxl.JxlDecoderCloseInput(decoder);
    const JxlDecoderStatus closed = jxl.JxlDecoderProcessInput(decoder);
    return closed == JXL_DEC_ERROR ? JXL_DEC_NEED_MORE_INPUT : closed;
}

// libjxl says nothing of what it found wrong, only where it stopped.
[[noreturn]] void Fail_decoding(const std::string& name, JxlDecoderStatus status, bool header_known) {
    if (status == JXL_DEC_NEED_MORE_INPUT) Fail(name, "the file ends too early");
    Fail(name, header_known ? "corrupt image data" : "invalid header");
}

// What libjxl holds while it decodes a frame, besides the canvas and the
// file, a pixel of the frame, as measured: its buffers for the groups of
// 256 x 256 pixels it decodes one at a time, and what it keeps of the
// whole frame (its lowest frequencies, filter weights): 3 bytes a pixel
// for a lossy frame, 1 for a lossless one. And a frame kept for the later
// ones to refer to: 4 bytes a channel (colour and alpha) a pixel of the
// picture.
constexpr std::uint64_t frame_bytes_per_pixel = 4;
constexpr std::uint64_t reference_bytes_per_channel = 4;

// The frames that make the first picture, as their headers give them.
struct Frames {
    std::uint64_t area = 0;     // of all of them
    std::uint64_t largest = 0;  // of the largest
    unsigned references = 0;    // the slots they are kept in for later ones
};

// The layers that the first picture is composed from may together cover at
// most this many times its area: an encoder writes a few, each of part of it.
constexpr std::uint64_t most_layers = 16;

// Reads the frame headers without decoding a frame: every layer up to the
// first frame shown, which is the first picture (a still image's last
// layer, an animation's first frame with a duration).
Frames Read_frames(const Jxl_library& jxl, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const Decoder decoder = Decoder_of(jxl, bytes, JXL_DEC_FRAME, false);
    Frames frames;
    unsigned slots = 0;
    for (;;) {
        const JxlDecoderStatus status = Next(jxl, decoder.get());
        if (status == JXL_DEC_SUCCESS) Fail(name, "it holds no image");
        if (status != JXL_DEC_FRAME) Fail_decoding(name, status, true);
        JxlFrameHeader header;
        if (jxl.JxlDecoderGetFrameHeader(decoder.get(), &header) != JXL_DEC_SUCCESS) Fail(name, "invalid frame header");
        const std::uint64_t area = std::uint64_t{header.layer_info.xsize} * header.layer_info.ysize;
        frames.area += area;
        frames.largest = std::max(frames.largest, area);
        // The last frame is kept for none; a shown one in slot 0 neither.
        if (!header.is_last && (header.duration == 0 || header.layer_info.save_as_reference != 0))
            slots |= 1u << (header.layer_info.save_as_reference & 3);
        if (header.duration != 0 || header.is_last) break;
    }
    frames.references = static_cast<unsigned>(std::popcount(slots));
    return frames;
}

}  // namespace

Canvas Decode_jxl(std::FILE* file, const std::string& name) {
    // libjxl decodes from memory.
    const std::uint64_t size = File_size(file, name);
    Seek_to(file, name, 0);
    std::vector<std::uint8_t> bytes(static_cast<size_t>(size));
    if (!Read_exactly(file, name, bytes.data(), bytes.size())) Fail_to_read(name);

    // libjxl prints what it finds wrong where the program's own message goes.
    const platform::Quiet_standard_error quiet;
    const Jxl_library& jxl = Jxl(name);
    const Decoder decoder = Decoder_of(jxl, bytes, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE, true);
    JxlDecoderStatus status = Next(jxl, decoder.get());
    if (status != JXL_DEC_BASIC_INFO) Fail_decoding(name, status, false);
    JxlBasicInfo info;
    if (jxl.JxlDecoderGetBasicInfo(decoder.get(), &info) != JXL_DEC_SUCCESS) Fail(name, "invalid header");
    const std::uint32_t width = info.xsize, height = info.ysize;
    const bool alpha = info.alpha_bits > 0;
    const bool wide = info.bits_per_sample > 8 || info.exponent_bits_per_sample > 0 || info.alpha_bits > 8;
    const int channels = alpha ? 4 : 3;
    const int pixel_bytes = channels * (wide ? 2 : 1);
    const std::uint64_t pixels = std::uint64_t{width} * height;
    // The size in the header first, so that a huge claim is refused as such
    // even in a file that is damaged further on; then with the frames.
    Check_image_size(name, width, height, pixels * frame_bytes_per_pixel + size, pixel_bytes);
    for (std::uint32_t i = 0; i < info.num_extra_channels; ++i) {
        JxlExtraChannelInfo extra;
        if (jxl.JxlDecoderGetExtraChannelInfo(decoder.get(), i, &extra) != JXL_DEC_SUCCESS) Fail(name, "invalid header");
        if (extra.type == JXL_CHANNEL_BLACK) Unsupported(name, "CMYK colour");
    }
    const Frames frames = Read_frames(jxl, name, bytes);
    if (frames.area > most_layers * pixels)
        Unsupported(name, "its first picture is made from layers that cover more than " +
                              std::to_string(most_layers) + " times its area");
    Check_image_size(name, width, height,
                     std::max(frames.largest, pixels) * frame_bytes_per_pixel +
                         frames.references * pixels * reference_bytes_per_channel * static_cast<unsigned>(channels) +
                         size,
                     pixel_bytes);
    // Every layer is decoded whole, and the picture is made over its area.
    Check_decoding_work(name, width, height,
                        std::max(frames.area, pixels) * (info.num_color_channels + info.num_extra_channels), size);

    // Grey comes as RGB, its one channel repeated; the colours as stored for
    // a lossless image, and for a lossy (XYB) one in the colour space the file
    // states: no preferred colour profile is set.
    const JxlPixelFormat format = {static_cast<std::uint32_t>(channels), wide ? JXL_TYPE_UINT16 : JXL_TYPE_UINT8,
                                   JXL_LITTLE_ENDIAN, 0};
    const size_t stride = size_t{width} * static_cast<unsigned>(pixel_bytes);
    Pixels buffer;
    for (;;) {
        status = Next(jxl, decoder.get());
        if (status == JXL_DEC_FULL_IMAGE) break;
        if (status != JXL_DEC_NEED_IMAGE_OUT_BUFFER) Fail_decoding(name, status, true);
        size_t wanted = 0;
        if (jxl.JxlDecoderImageOutBufferSize(decoder.get(), &format, &wanted) != JXL_DEC_SUCCESS ||
            wanted != stride * height)
            Fail(name, "its image does not match its header");
        buffer = Allocate_pixels(wanted);
        if (jxl.JxlDecoderSetImageOutBuffer(decoder.get(), &format, buffer.get(), wanted) != JXL_DEC_SUCCESS)
            Fail(name, "its image does not match its header");
    }
    if (!buffer) Fail(name, "it holds no image");

    const bool premultiplied = alpha && info.alpha_premultiplied;
    if (wide) {
        for (std::uint32_t y = 0; y < height; ++y)
            Deep_row_onto_white(buffer.get() + y * stride, width, channels, 65535, premultiplied);
        Canvas bg;
        bg.width = width;
        bg.height = height;
        bg.stride = stride;
        bg.pixels = std::move(buffer);
        return bg;
    }
    if (!alpha) return Packed_canvas(width, height, std::move(buffer), 3);
    if (!premultiplied) return Flatten_rgba(width, height, std::move(buffer));
    Flatten_premultiplied_rgba_pixels(buffer.get(), static_cast<size_t>(pixels));
    return Packed_canvas(width, height, std::move(buffer), 4);
}
