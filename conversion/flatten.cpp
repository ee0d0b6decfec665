#include "conversion/flatten.h"

#include <cstdio>
#include <memory>
#include <new>

#include "conversion/image_decode.h"
#include "conversion/jpeg_encode.h"
#include "platform/platform.h"

namespace {

// Large stdio buffers: libpng and libjpeg move data in small pieces.
constexpr size_t stream_buffer_bytes = 1 << 18;

Canvas Read_image(const std::string& source) {
    std::string reason;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
        platform::Open_for_reading(source, reason), std::fclose);
    if (file == nullptr) throw Conversion_failure(source + ": cannot open: " + reason);
    std::setvbuf(file.get(), nullptr, _IOFBF, stream_buffer_bytes);
    return Decode_image(file.get(), source);
}

// Writes `bg` to a temporary file beside the destination and renames it over
// the destination, so a failure at any point leaves an existing file intact.
// The file takes the source's modification time before the rename, so that
// it appears under its name with the time it keeps.
void Write_jpeg(const Canvas& bg, const std::string& source, const std::string& destination) {
    std::string reason;
    platform::Temporary_file file = platform::Create_temporary_file(reason);
    if (file.stream == nullptr)
        throw Conversion_failure(destination + ": cannot create a file in this folder: " + reason);
    std::setvbuf(file.stream, nullptr, _IOFBF, stream_buffer_bytes);
    Encode_jpeg(bg, file.stream, destination);
    if (!platform::Copy_file_times(source, file, reason) ||
        !platform::Commit_temporary_file(file, destination, reason))
        throw Conversion_failure(destination + ": cannot write: " + reason);
}

}  // namespace

void Flattenonto_white(const std::string& source, const std::string& destination) {
    try {
        // Each decoder delivers the image already flattened onto white.
        const Canvas bg = Read_image(source);
        Write_jpeg(bg, source, destination);
    } catch (const std::bad_alloc&) {
        throw Conversion_failure(source + ": not enough memory to convert this image");
    }
}
