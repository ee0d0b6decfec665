// The largest image a conversion accepts, checked from the header alone so
// that a hostile file is refused before anything large is allocated.
#pragma once

#include <cstdint>
#include <string>

// libjpeg's own limit on either side of an image.
inline constexpr std::uint32_t max_jpeg_side = 65500;

// Bytes a pixel of the canvas a decoder that decodes RGBA makes: the image
// is flattened where it lies, so its alpha byte stays in the canvas. Those
// that decode RGB need 3.
inline constexpr int canvas_bytes_per_pixel = 4;

// Returns an empty text if an image of this size, whose decoder keeps
// `decoder_bytes` of working memory besides a canvas of `pixel_bytes` a
// pixel, can be converted with `memory_limit` bytes on a machine whose
// `size_t` holds at most `size_max`; otherwise the reason it cannot, for the
// user.
std::string Image_size_problem(std::uint64_t width, std::uint64_t height,
                               std::uint64_t memory_limit, std::uint64_t size_max,
                               std::uint64_t decoder_bytes = 0,
                               int pixel_bytes = canvas_bytes_per_pixel);

// The memory one image may take on this machine: half of its physical
// memory, or less where the process has a memory limit of its own or less
// free address space, as a 32-bit program has,
// unless Set_raster_memory_limit has set another figure.
std::uint64_t Raster_memory_limit();

// Sets the figure Raster_memory_limit returns, for a process that runs under
// a memory cap of its own, as the fuzzer does; 0 restores the figure above.
// The program itself never calls it.
void Set_raster_memory_limit(std::uint64_t bytes);

// Throws Conversion_failure, naming `name`, if the image cannot be converted here.
void Check_image_size(const std::string& name, std::uint64_t width, std::uint64_t height,
                      std::uint64_t decoder_bytes = 0, int pixel_bytes = canvas_bytes_per_pixel);
