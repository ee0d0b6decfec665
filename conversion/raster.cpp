/*
 * Makes pixel buffers whose deleter carries what freeing them needs, a byte count or an owner with
 * its callback, so a canvas can take over either kind by move.
 */
#include "conversion/raster.h"

#include <new>
#include <utility>

#include "platform/platform.h"

void Pixels_release::operator()(std::uint8_t* pixels) const {
    if (release_owner != nullptr)
        release_owner(owner);
    else
        platform::Release_large(pixels, bytes);
}

Pixels Allocate_pixels(std::size_t bytes) {
    auto* memory = static_cast<std::uint8_t*>(platform::Allocate_large(bytes));
    if (memory == nullptr) throw std::bad_alloc();
    return Pixels(memory, Pixels_release{bytes});
}

Pixels Library_pixels(std::uint8_t* pixels, void* owner, void (*release_owner)(void* owner)) {
    return Pixels(pixels, Pixels_release{0, release_owner, owner});
}

void Shrink_pixels(Pixels& pixels, std::size_t bytes) {
    Pixels_release& release = pixels.get_deleter();
    // A library's buffer has a recorded size of 0 and is freed through its owner, so it stays
    // whole.
    if (release.release_owner != nullptr) return;
    // The deleter later hands this size to Release_large, so it must follow the shrink.
    release.bytes = platform::Shrink_large(pixels.get(), release.bytes, bytes);
}

Canvas Packed_canvas(std::uint32_t width, std::uint32_t height, Pixels pixels, int pixel_bytes) {
    Canvas bg;
    bg.width = width;
    bg.height = height;
    bg.pixels = std::move(pixels);
    // Widened first, so the product is not computed in 32 bits where size_t is larger.
    bg.stride = std::size_t{width} * static_cast<unsigned>(pixel_bytes);
    bg.pixel_bytes = pixel_bytes;
    return bg;
}
