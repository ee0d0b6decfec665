/*
 * Puts image bytes held in memory through the same route as a file on disk: they are written into
 * a scratch folder, opened as a stdio stream and handed to Decode_image. Decode_failure takes that
 * same path and keeps just the message of a Conversion_failure. Canvas_rgb turns the resulting
 * canvas into three bytes a pixel, so that tests can compare it.
 */
#include "tests/support/decode_bytes.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "conversion/flatten.h"
#include "conversion/image_decode.h"
#include "tests/support/files.h"

namespace {

// Named by content, so that the test programs that write seeds into one
// folder never overwrite each other's.
void Save_as_fuzz_seed(const std::vector<std::uint8_t>& bytes) {
    const char* seeds = std::getenv("WHITEMATTE_FUZZ_SEEDS");
    if (seeds == nullptr || *seeds == '\0') return;
    char name[32];
    // Fourteen characters come before the size, which leaves room for 17 digits of it and the
    // final null.
    std::snprintf(name, sizeof name, "seed-%08lx-%zu",
                  crc32(0, bytes.data(), static_cast<uInt>(bytes.size())), bytes.size());
    Write_bytes(std::filesystem::path(seeds) / name, bytes);
}

}  // namespace

Canvas Decode_bytes(const std::vector<std::uint8_t>& bytes) {
    Save_as_fuzz_seed(bytes);
    Scratch_folder folder;
    const auto path = folder.path / "image.png";
    Write_bytes(path, bytes);
    // Declared after the folder, so the file is closed before the folder's destructor deletes it;
    // Windows refuses to delete a file opened this way.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(Open_file(path), std::fclose);
    if (file == nullptr) throw std::runtime_error("cannot open " + Utf8_of(path));
    return Decode_image(file.get(), "image.png");
}

std::string Decode_failure(const std::vector<std::uint8_t>& bytes) {
    try {
        Decode_bytes(bytes);
    } catch (const Conversion_failure& failure) {
        return failure.what();
    }
    return "(decoded without error)";
}

std::vector<std::uint8_t> Canvas_rgb(const Canvas& bg) {
    std::vector<std::uint8_t> rgb;
    rgb.reserve(std::size_t{bg.width} * bg.height * 3);
    for (std::uint32_t y = 0; y < bg.height; ++y)
        for (std::uint32_t x = 0; x < bg.width; ++x) {
            // The step is the canvas's own pixel size, but only the first three bytes are copied.
            const std::uint8_t* pixel = bg.Row(y) + std::size_t{x} * static_cast<unsigned>(bg.pixel_bytes);
            rgb.insert(rgb.end(), pixel, pixel + 3);
        }
    return rgb;
}
