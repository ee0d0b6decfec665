// Where the time of one conversion goes: reads each image given on the command
// line into memory, then times decoding (to the canvas, flattened onto white),
// encoding and writing separately, each stage exactly as the program runs it,
// and prints a table. Each PNG is also decoded with libpng alone, and the two
// decode times are compared on the PNG files only.
//
// Then the floor: for each PNG, libdeflate's inflate of its image data alone,
// the unfiltering of those rows alone, and the encoding of its canvas, whose
// sum no decoder built on these can beat, against the program's own time for
// the same files (decode and encode), by kind (the folder a file is in) and
// overall.
#include <libdeflate.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "conversion/image_decode.h"
#include "conversion/jpeg_encode.h"
#include "conversion/png/decode.h"
#include "conversion/png/unfilter.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Cpu_seconds_since(std::clock_t start) { return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC; }

// The whole file in one buffer of the same kind as the pixels', so that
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

struct Inflated {
    std::vector<std::uint8_t> rows;  // with their filter bytes, pass after pass
    double seconds = 0;
};

// libdeflate's inflate of a PNG's joined image data into a buffer already
// touched; no rows if the file is no PNG that it inflates.
Inflated Inflate_alone(const std::uint8_t* bytes, std::size_t size) {
    Inflated inflated;
    if (size < 33) return inflated;
    std::vector<std::uint8_t> data;
    for (std::size_t at = 8; at + 12 <= size;) {
        const std::size_t length = Big_endian_32(bytes + at);
        if (length > size - at - 12) return inflated;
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
    inflated.seconds = Seconds_since(start);
    libdeflate_free_decompressor(decompressor);
    if (result == LIBDEFLATE_SUCCESS) inflated.rows = std::move(rows);
    return inflated;
}

// The unfiltering of inflated rows alone, pass by pass if interlaced.
double Unfilter_alone(const std::uint8_t* bytes, std::vector<std::uint8_t>& rows) {
    const std::uint32_t width = Big_endian_32(bytes + 16), height = Big_endian_32(bytes + 20);
    const int depth = bytes[24], colour_type = bytes[25];
    const int channels = colour_type == 2 ? 3 : colour_type == 4 ? 2 : colour_type == 6 ? 4 : 1;
    const int pixel_bytes = std::max(1, channels * depth / 8);
    const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                              {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    const bool interlaced = bytes[28] == 1;
    const auto start = Clock::now();
    std::uint8_t* at = rows.data();
    for (int p = 0; p < (interlaced ? 7 : 1); ++p) {
        const std::uint32_t w = interlaced ? (width + passes[p][2] - 1 - passes[p][0]) / passes[p][2] : width;
        const std::uint32_t h = interlaced ? (height + passes[p][3] - 1 - passes[p][1]) / passes[p][3] : height;
        if (w == 0 || h == 0) continue;
        const std::size_t row_bytes = (std::size_t{w} * static_cast<unsigned>(channels * depth) + 7) / 8;
        Unfilter_rows(at, row_bytes, 0, h, pixel_bytes);
        at += h * (row_bytes + 1);
    }
    return Seconds_since(start);
}

// The floor and the program's time on the PNG files of one kind.
struct Floor {
    int files = 0;
    double inflate = 0, unfilter = 0, encode = 0, program = 0;
};

void Print_floor(const char* kind, const Floor& f) {
    const double floor = f.inflate + f.unfilter + f.encode;
    std::printf("%-12s %5d %8.3f %8.3f %8.3f %8.3f %8.3f %7.2f\n", kind, f.files, f.inflate, f.unfilter, f.encode,
                floor, f.program, floor > 0 ? f.program / floor : 0.0);
}

std::string Kind_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return ".";
    const std::size_t before = path.rfind('/', slash - 1);
    return path.substr(before == std::string::npos ? 0 : before + 1, slash - (before == std::string::npos ? 0 : before + 1));
}

}  // namespace

int main(int argc, char** argv) {
    double total[4] = {};
    double libpng_decode = 0, libpng_decode_cpu = 0, png_decode = 0, png_decode_cpu = 0;
    std::map<std::string, Floor> floors;
    const char* stages[4] = {"read", "decode", "encode", "write"};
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
            Canvas reference = Decode_png_with_libpng(in, argv[i]);
            std::fclose(in);
            libpng_decode += Seconds_since(libpng_start);
            libpng_decode_cpu += Cpu_seconds_since(cpu_start);
        };
        if (i % 2 == 0) time_libpng();
        start = Clock::now();
        const std::clock_t cpu_start = std::clock();
        std::FILE* in = fmemopen(bytes.get(), size, "rb");
        Canvas bg = Decode_image(in, argv[i]);
        std::fclose(in);
        const double decode_seconds = Seconds_since(start);
        total[1] += decode_seconds;
        if (is_png) {
            png_decode += decode_seconds;
            png_decode_cpu += Cpu_seconds_since(cpu_start);
        }
        if (i % 2 == 1) time_libpng();

        start = Clock::now();
        char* jpeg = nullptr;
        size_t jpeg_size = 0;
        std::FILE* memory = open_memstream(&jpeg, &jpeg_size);
        Encode_jpeg(bg, memory, "out.jpg");
        std::fclose(memory);
        const double encode_seconds = Seconds_since(start);
        total[2] += encode_seconds;

        start = Clock::now();
        std::FILE* out = std::fopen("/dev/null", "wb");
        std::fwrite(jpeg, 1, jpeg_size, out);
        std::fclose(out);
        std::free(jpeg);
        total[3] += Seconds_since(start);

        if (is_png) {
            bg = Canvas();
            Inflated inflated = Inflate_alone(bytes.get(), size);
            if (!inflated.rows.empty()) {
                for (const std::string& kind : {Kind_of(argv[i]), std::string("all")}) {
                    Floor& f = floors[kind];
                    ++f.files;
                    f.inflate += inflated.seconds;
                    f.encode += encode_seconds;
                    f.program += decode_seconds + encode_seconds;
                }
                const double unfilter_seconds = Unfilter_alone(bytes.get(), inflated.rows);
                floors[Kind_of(argv[i])].unfilter += unfilter_seconds;
                floors["all"].unfilter += unfilter_seconds;
            }
        }
    }
    double sum = 0;
    for (double t : total) sum += t;
    std::printf("%-10s %9s %6s\n", "stage", "seconds", "share");
    for (int s = 0; s < 4; ++s) std::printf("%-10s %9.3f %5.1f%%\n", stages[s], total[s], 100 * total[s] / sum);
    std::printf("%-10s %9.3f\n", "total", sum);
    // CPU time too: on a busy machine it varies less than the wall clock.
    std::printf("\n%-24s %9s %9s\n", "decoding the PNG files", "seconds", "CPU s");
    std::printf("%-24s %9.3f %9.3f\n", "the program's", png_decode, png_decode_cpu);
    std::printf("%-24s %9.3f %9.3f\n", "libpng alone", libpng_decode, libpng_decode_cpu);
    std::printf("%-24s %9.2f %9.2f\n", "program / libpng", libpng_decode > 0 ? png_decode / libpng_decode : 0.0,
                libpng_decode_cpu > 0 ? png_decode_cpu / libpng_decode_cpu : 0.0);
    // Decode and encode of the PNG files against inflate + unfilter + encode.
    std::printf("\n%-12s %5s %8s %8s %8s %8s %8s %7s\n", "the floor", "files", "inflate", "unfilter", "encode",
                "floor", "program", "÷ floor");
    for (const auto& [kind, f] : floors)
        if (kind != "all") Print_floor(kind.c_str(), f);
    if (floors.count("all") != 0) Print_floor("all", floors["all"]);
}
