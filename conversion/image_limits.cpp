#include "conversion/image_limits.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "conversion/flatten.h"
#include "platform/platform.h"

namespace {

std::uint64_t memory_limit_override = 0;
std::uint64_t most_samples_override = 0;

std::string Megabytes(std::uint64_t bytes) {
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

// A file's size as a user reads it, rounded up.
std::string File_size_text(std::uint64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    if (bytes < (std::uint64_t{1} << 20)) return std::to_string((bytes + 1023) >> 10) + " KB";
    return Megabytes(bytes);
}

}  // namespace

std::string Image_size_problem(std::uint64_t width, std::uint64_t height,
                               std::uint64_t memory_limit, std::uint64_t size_max,
                               std::uint64_t decoder_bytes, int pixel_bytes) {
    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    if (width == 0 || height == 0) return "the image has no pixels (" + size + ")";
    if (width > max_jpeg_side || height > max_jpeg_side)
        return "the image is " + size + " pixels, and a JPEG can be at most " +
               std::to_string(max_jpeg_side) + " pixels wide and high";
    // Both sides are at most 65500 here, so these products fit in 64 bits.
    const std::uint64_t pixels = width * height;
    const std::uint64_t canvas = pixels * static_cast<unsigned>(pixel_bytes);
    // A decoder's memory for an image is a few bytes a pixel, so this fits too.
    const std::uint64_t bytes = canvas + decoder_bytes;
    // The canvas must be addressable as one block, whose size a ptrdiff_t
    // (half the range of that machine's size_t) must hold.
    const std::uint64_t largest_block = canvas;
    if (largest_block > size_max / 2 || bytes > size_max)
        return "the image is " + size + " pixels, too large for this program's " +
               "address space";
    if (bytes > memory_limit)
        return "the image is " + size + " pixels and needs " + Megabytes(bytes) +
               " of memory, more than the " + Megabytes(memory_limit) +
               " this computer allows for one image";
    return {};
}

std::uint64_t Raster_memory_limit() {
    if (memory_limit_override != 0) return memory_limit_override;
    // Half of physical memory leaves room for the system and other programs,
    // so a huge image is refused instead of pushing the machine into swap.
    const std::uint64_t physical = platform::Physical_memory();
    const std::uint64_t half = physical == 0 ? std::uint64_t{1} << 30 : physical / 2;
    // Past a container's or a ulimit's cap, or a 32-bit program's address
    // space, the buffers would fail to allocate or bring the OOM killer.
    return std::min(half, platform::Process_memory_limit());
}

void Set_raster_memory_limit(std::uint64_t bytes) { memory_limit_override = bytes; }

void Check_image_size(const std::string& name, std::uint64_t width, std::uint64_t height,
                      std::uint64_t decoder_bytes, int pixel_bytes) {
    const std::string problem = Image_size_problem(width, height, Raster_memory_limit(),
                                                   std::numeric_limits<std::size_t>::max(),
                                                   decoder_bytes, pixel_bytes);
    if (!problem.empty()) throw Conversion_failure(name + ": " + problem);
}

void Check_decoding_work(const std::string& name, std::uint64_t width, std::uint64_t height,
                         std::uint64_t samples, std::uint64_t file_size) {
    const std::uint64_t most = most_samples_override != 0 ? most_samples_override : most_samples_decoded;
    // Both sides are at most 65500 by now and a file's size is far below
    // 2^59 bytes, so neither product overflows.
    if (samples <= std::max(most, file_size * samples_decoded_per_byte)) return;
    throw Conversion_failure(name + ": the image is " + std::to_string(width) + " x " + std::to_string(height) +
                             " pixels in a file of " + File_size_text(file_size) +
                             ", too many to decode from so small a file in reasonable time (at most " +
                             (most % 1'000'000 == 0 ? std::to_string(most / 1'000'000) + " million"
                                                     : std::to_string(most)) +
                             " samples, or " +
                             std::to_string(samples_decoded_per_byte) + " for each byte of the file)");
}

void Set_most_samples_decoded(std::uint64_t samples) { most_samples_override = samples; }
