// Where the time of one conversion goes: reads each PNG given on the command
// line into memory, then times decoding, compositing, encoding and writing
// separately, each stage exactly as the program runs it, and prints a table.
// Each PNG is also decoded with libpng alone, the decoder the program used
// before the whole-buffer one, and the two decode times are compared on the
// PNG files only: the other formats' decoders are the same in both. Last,
// libdeflate's inflate alone, the floor of the whole-buffer decoder, is timed
// on the same files' image data.
#include <libdeflate.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion/composite.h"
#include "conversion/image_decode.h"
#include "conversion/jpeg_encode.h"
#include "conversion/png/decode.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Cpu_seconds_since(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

// The whole file in one buffer of the same kind as the rasters, so that
// the time is the reading, not page faults.
Pixels Read_whole(const char* path, size_t& size) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) throw std::runtime_error(std::string("cannot open ") + path);
    std::fseek(file, 0, SEEK_END);
    size = static_cast<size_t>(std::ftell(file));
    std::rewind(file);
    Pixels bytes = Allocate_pixels(size);
    size = std::fread(bytes.get(), 1, size, file);
    std::fclose(file);
    return bytes;
}

std::uint32_t Big_endian_32(const std::uint8_t* at) {
    return std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 | std::uint32_t{at[2]} << 8 | at[3];
}

// The bytes that a PNG's image data inflate to, its rows with their filter
// bytes, pass by pass if interlaced.
std::size_t Filtered_size(std::uint64_t width, std::uint64_t height, int depth, int colour_type, bool interlaced) {
    const int channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
    const auto rows = [&](std::uint64_t w, std::uint64_t h) {
        return w == 0 || h == 0 ? 0 : h * (1 + (w * static_cast<unsigned>(channels * depth) + 7) / 8);
    };
    if (!interlaced) return rows(width, height);
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    std::uint64_t size = 0;
    for (const auto& p : passes)
        size += rows((width + p[2] - 1 - p[0]) / p[2], (height + p[3] - 1 - p[1]) / p[3]);
    return size;
}

// Seconds that libdeflate takes to inflate a PNG's joined image data into a
// buffer already touched, or 0 if the file is no PNG that it inflates.
double Inflate_alone(const std::uint8_t* bytes, std::size_t size) {
    if (size < 33) return 0;
    std::vector<std::uint8_t> data;
    for (std::size_t at = 8; at + 12 <= size;) {
        const std::size_t length = Big_endian_32(bytes + at);
        if (length > size - at - 12) return 0;
        if (std::memcmp(bytes + at + 4, "IDAT", 4) == 0)
            data.insert(data.end(), bytes + at + 8, bytes + at + 8 + length);
        at += 12 + length;
    }
    std::vector<std::uint8_t> rows(
        Filtered_size(Big_endian_32(bytes + 16), Big_endian_32(bytes + 20), bytes[24], bytes[25], bytes[28] == 1), 1);
    libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
    const auto start = Clock::now();
    const libdeflate_result result = libdeflate_zlib_decompress(decompressor, data.data(), data.size(),
                                                                rows.data(), rows.size(), nullptr);
    const double seconds = Seconds_since(start);
    libdeflate_free_decompressor(decompressor);
    return result == LIBDEFLATE_SUCCESS ? seconds : 0;
}

}  // namespace

int main(int argc, char** argv) {
    double total[5] = {};
    double libpng_decode = 0, libpng_decode_cpu = 0, png_decode = 0, png_decode_cpu = 0, inflate_alone = 0;
    const char* stages[5] = {"read", "decode", "composite", "encode", "write"};
    for (int i = 1; i < argc; ++i) {
        auto start = Clock::now();
        size_t size = 0;
        Pixels bytes = Read_whole(argv[i], size);
        total[0] += Seconds_since(start);

        const bool is_png = size >= 8 && bytes[0] == 0x89 && bytes[1] == 'P';
        // libpng alone, on the same bytes; before the program's decoder on
        // every other file, so that neither always finds the caches warm.
        const auto time_libpng = [&] {
            if (!is_png) return;
            const auto libpng_start = Clock::now();
            const std::clock_t cpu_start = std::clock();
            std::FILE* in = fmemopen(bytes.get(), size, "rb");
            std::fseek(in, 8, SEEK_SET);
            Rgba_raster reference = Decode_png_with_libpng(in, argv[i]);
            std::fclose(in);
            libpng_decode += Seconds_since(libpng_start);
            libpng_decode_cpu += Cpu_seconds_since(cpu_start);
        };
        if (i % 2 == 0) time_libpng();
        start = Clock::now();
        const std::clock_t cpu_start = std::clock();
        std::FILE* in = fmemopen(bytes.get(), size, "rb");
        Rgba_raster image = Decode_image(in, argv[i]);
        std::fclose(in);
        const double decode_seconds = Seconds_since(start);
        total[1] += decode_seconds;
        if (is_png) {
            png_decode += decode_seconds;
            png_decode_cpu += Cpu_seconds_since(cpu_start);
        }
        if (i % 2 == 1) time_libpng();
        if (is_png) inflate_alone += Inflate_alone(bytes.get(), size);

        start = Clock::now();
        Rgb_raster bg = Composite_onto_white(image);
        total[2] += Seconds_since(start);

        start = Clock::now();
        char* jpeg = nullptr;
        size_t jpeg_size = 0;
        std::FILE* memory = open_memstream(&jpeg, &jpeg_size);
        Encode_jpeg(bg, memory, "out.jpg");
        std::fclose(memory);
        total[3] += Seconds_since(start);

        start = Clock::now();
        std::FILE* out = std::fopen("/dev/null", "wb");
        std::fwrite(jpeg, 1, jpeg_size, out);
        std::fclose(out);
        std::free(jpeg);
        total[4] += Seconds_since(start);
    }
    double sum = 0;
    for (double t : total) sum += t;
    std::printf("%-10s %9s %6s\n", "stage", "seconds", "share");
    for (int s = 0; s < 5; ++s) std::printf("%-10s %9.3f %5.1f%%\n", stages[s], total[s], 100 * total[s] / sum);
    std::printf("%-10s %9.3f\n", "total", sum);
    // CPU time too: on a busy machine it varies less than the wall clock.
    std::printf("\n%-24s %9s %9s\n", "decoding the PNG files", "seconds", "CPU s");
    std::printf("%-24s %9.3f %9.3f\n", "the program's", png_decode, png_decode_cpu);
    std::printf("%-24s %9.3f %9.3f\n", "libpng alone", libpng_decode, libpng_decode_cpu);
    std::printf("%-24s %9.2f %9.2f\n", "program / libpng", libpng_decode > 0 ? png_decode / libpng_decode : 0.0,
                libpng_decode_cpu > 0 ? png_decode_cpu / libpng_decode_cpu : 0.0);
    std::printf("%-24s %9.3f\n", "libdeflate's inflate", inflate_alone);
    std::printf("%-24s %9.2f\n", "inflate / libpng", libpng_decode > 0 ? inflate_alone / libpng_decode : 0.0);
}
