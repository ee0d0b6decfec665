#include "conversion/image_decode.h"

#include <cerrno>
#include <cstring>

#include "conversion/flatten.h"
#include "conversion/jpeg_decode.h"
#include "conversion/png_decode.h"
#include "platform/platform.h"

Rgba_raster Decode_image(std::FILE* file, const std::string& name) {
    unsigned char signature[8] = {};
    const size_t length = std::fread(signature, 1, sizeof signature, file);
    if (std::ferror(file))
        throw Conversion_failure(name + ": cannot read: " + platform::Error_text(errno));
    static const unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (length == 8 && std::memcmp(signature, png_signature, 8) == 0)
        return Decode_png(file, name);
    // SOI followed by the first marker's prefix.
    if (length >= 3 && signature[0] == 0xff && signature[1] == 0xd8 && signature[2] == 0xff)
        return Decode_jpeg(file, name);
    throw Conversion_failure(name + ": not a PNG or JPEG image");
}
