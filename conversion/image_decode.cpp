#include "conversion/image_decode.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "conversion/bmp/decode.h"
#include "conversion/bytes.h"
#include "conversion/flatten.h"
#include "conversion/gif/decode.h"
#include "conversion/heif/decode.h"
#include "conversion/ico/decode.h"
#include "conversion/jpeg/decode.h"
#include "conversion/jpeg2000/decode.h"
#include "conversion/jxl/decode.h"
#include "conversion/png/decode.h"
#include "conversion/tiff/decode.h"
#include "conversion/webp/decode.h"

namespace {

bool Starts_with(const unsigned char* head, size_t length, size_t at, const char* text) {
    const size_t text_length = std::strlen(text);
    return length >= at + text_length && std::memcmp(head + at, text, text_length) == 0;
}

template <size_t N>
bool Starts_with_bytes(const unsigned char* head, size_t length, const unsigned char (&bytes)[N]) {
    return length >= N && std::memcmp(head, bytes, N) == 0;
}

// The JP2 signature box; a codestream's SOC marker, then its SIZ marker.
constexpr unsigned char jp2_signature[] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
constexpr unsigned char j2k_signature[] = {0xff, 0x4f, 0xff, 0x51};
// JPEG XL's container's signature box, and its bare codestream's signature.
constexpr unsigned char jxl_container_signature[] = {0, 0, 0, 12, 'J', 'X', 'L', ' ', '\r', '\n', 0x87, '\n'};
constexpr unsigned char jxl_signature[] = {0xff, 0x0a};

bool Is_tiff(const unsigned char* head, size_t length) {
    // Little- and big-endian TIFF, and BigTIFF.
    if (length < 4) return false;
    if (head[0] == 'I' && head[1] == 'I') return (head[2] == '*' || head[2] == '+') && head[3] == 0;
    return head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == '*' || head[3] == '+');
}

// An ISO base media file names the brands it conforms to in its ftyp box:
// the major one and, after the minor version, the compatible ones. Returns
// "AVIF" or "HEIC", or nullptr for another kind of file.
const char* Heif_format(const unsigned char* head, size_t length) {
    if (!Starts_with(head, length, 4, "ftyp")) return nullptr;
    const size_t box_size = Big_endian_32(head);
    const size_t end = std::min(length, box_size);
    for (size_t at = 8; at + 4 <= end; at += at == 8 ? 8 : 4)
        if (Starts_with(head, end, at, "avif") || Starts_with(head, end, at, "avis")) return "AVIF";
    for (const char* brand : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
        if (Starts_with(head, length, 8, brand)) return "HEIC";
    return nullptr;
}

}  // namespace

Canvas Decode_image(std::FILE* file, const std::string& name) {
    unsigned char signature[8] = {};
    const size_t length = std::fread(signature, 1, sizeof signature, file);
    if (std::ferror(file)) Fail_to_read(name);
    if (length == 8 && std::memcmp(signature, png_signature, 8) == 0)
        return Decode_png(file, name);
    // SOI followed by the first marker's prefix.
    if (length >= 3 && signature[0] == 0xff && signature[1] == 0xd8 && signature[2] == 0xff)
        return Decode_jpeg(file, name);

    // The other formats need more than eight bytes to be told apart; their
    // decoders read the file again from its start.
    unsigned char head[32] = {};
    std::memcpy(head, signature, length);
    const size_t head_length = length + std::fread(head + length, 1, sizeof head - length, file);
    if (std::ferror(file)) Fail_to_read(name);
    if (Starts_with(head, head_length, 0, "GIF87a") || Starts_with(head, head_length, 0, "GIF89a"))
        return Decode_gif(file, name);
    if (Starts_with(head, head_length, 0, "RIFF") && Starts_with(head, head_length, 8, "WEBP"))
        return Decode_webp(file, name);
    // "BM", then the size of the header that follows the file header.
    if (Starts_with(head, head_length, 0, "BM") && head_length >= 18) {
        const std::uint32_t info_size = Little_endian_32(head + 14);
        for (std::uint32_t known : {12u, 16u, 40u, 52u, 56u, 64u, 108u, 124u})
            if (info_size == known) return Decode_bmp(file, name);
    }
    // Reserved 0, type 1 (icon) or 2 (cursor), at least one image, whose
    // entry's reserved byte is 0.
    if (head_length >= 10 && head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0 &&
        (head[4] != 0 || head[5] != 0) && head[9] == 0)
        return Decode_ico(file, name);
    if (Is_tiff(head, head_length)) return Decode_tiff(file, name);
    if (const char* format = Heif_format(head, head_length)) return Decode_heif(file, name, format);
    if (Starts_with_bytes(head, head_length, jxl_container_signature) ||
        Starts_with_bytes(head, head_length, jxl_signature))
        return Decode_jxl(file, name);
    if (Starts_with_bytes(head, head_length, jp2_signature)) return Decode_jpeg2000(file, name, false);
    if (Starts_with_bytes(head, head_length, j2k_signature)) return Decode_jpeg2000(file, name, true);
    throw Conversion_failure(name + ": not a PNG, JPEG, WebP, GIF, BMP, ICO, TIFF, AVIF, HEIC, JPEG XL or JPEG 2000 image");
}
