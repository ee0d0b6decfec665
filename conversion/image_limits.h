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

// JPEG 2000 and JPEG XL decoders spend time on every sample of every
// component, however few bytes describe it: a flat 30000 x 30000 picture
// fits in 18 KB and takes OpenJPEG 23 s. So a file may ask them for at most
// this many samples, or this many for each of its bytes where that is more.
// At the most that a file under 10 MB may ask, OpenJPEG took 7 s of CPU
// on the machine it was measured on, libjxl 4; a colour picture of 1 bit a
// pixel or more is never refused.
inline constexpr std::uint64_t most_samples_decoded = 240'000'000;
inline constexpr std::uint64_t samples_decoded_per_byte = 24;

// Throws Conversion_failure, naming `name`, if a `width` x `height` image
// whose decoding makes `samples` samples asks too many of a file of
// `file_size` bytes.
void Check_decoding_work(const std::string& name, std::uint64_t width, std::uint64_t height,
                         std::uint64_t samples, std::uint64_t file_size);

// Sets the figure that takes most_samples_decoded's place, for tests of
// small images; 0 restores it. The program itself never calls it.
void Set_most_samples_decoded(std::uint64_t samples);
