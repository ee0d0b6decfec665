// Reading image files: integers in either byte order, the PNG signature, and
// moving within a file by 64-bit offsets (fseek takes a long, which has 32
// bits on Windows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

inline constexpr std::uint8_t png_signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

constexpr std::uint32_t Little_endian_16(const std::uint8_t* at) { return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8; }

constexpr std::uint32_t Little_endian_32(const std::uint8_t* at) {
    return Little_endian_16(at) | Little_endian_16(at + 2) << 16;
}

constexpr std::uint32_t Big_endian_16(const std::uint8_t* at) { return std::uint32_t{at[0]} << 8 | at[1]; }

constexpr std::uint32_t Big_endian_32(const std::uint8_t* at) { return Big_endian_16(at) << 16 | Big_endian_16(at + 2); }

// An unsigned big-endian integer of `bytes` bytes, 1 to 8.
constexpr std::uint64_t Big_endian(const std::uint8_t* at, int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

// Throws Conversion_failure naming `name` with the system's reason for the
// read (or seek) that has just failed.
[[noreturn]] void Fail_to_read(const std::string& name);

// Moves `file` to `offset` bytes from its start; throws as Fail_to_read.
void Seek_to(std::FILE* file, const std::string& name, std::uint64_t offset);

// The length of `file`, which is left at its end; throws as Fail_to_read.
std::uint64_t File_size(std::FILE* file, const std::string& name);

// Reads `count` bytes into `data`: throws as Fail_to_read on a read error,
// and returns false where the file ends first.
bool Read_exactly(std::FILE* file, const std::string& name, void* data, std::size_t count);
