// A GIF image's compressed data: the sub-blocks that carry them and the LZW
// codes in them, decoded into colour indices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

// Throws Conversion_failure: `name` is a damaged GIF, for the reason `what`.
[[noreturn]] void Gif_damaged(const std::string& name, const std::string& what);

// Fills `data` with the next `count` bytes of the file, or throws.
using Gif_read = std::function<void(std::uint8_t* data, std::size_t count)>;

// An image's compressed data: sub-blocks of up to 255 bytes, the last of
// length 0.
class Gif_blocks {
public:
    explicit Gif_blocks(Gif_read read) : read_(std::move(read)) {}

    // The next byte, or -1 once the blocks have ended.
    int Next_byte();

    // Reads the blocks left, up to the last, without decoding them.
    void Skip_rest();

private:
    Gif_read read_;
    std::uint8_t block_[255];
    unsigned at_ = 0;
    unsigned length_ = 0;
    bool ended_ = false;
};

// LZW as GIF uses it, for any minimum code size from 1 to 11. giflib
// refuses code sizes beyond 8, which real files use, and expands every
// pixel of an image; here pixels that are skipped cost only their codes,
// so an image far larger than its screen takes the time of its file.
class Lzw_decoder {
public:
    Lzw_decoder(Gif_blocks& data, int code_size, const std::string& name);

    // The next `count` pixels' indices.
    void Read(std::uint16_t* out, std::uint32_t count);

    // Passes over the next `count` pixels without expanding them.
    void Skip(std::uint64_t count);

private:
    static constexpr unsigned table_size = 4096;

    void Reset();
    unsigned Next_code();
    void Next_string();

    Gif_blocks& data_;
    const std::string& name_;
    const unsigned clear_;
    const unsigned min_width_;
    unsigned next_ = 0;  // the next table entry
    unsigned width_ = 0;  // bits of the next code
    int previous_ = -1;  // the code before, or -1 just after a clear code
    std::uint32_t bits_ = 0;
    unsigned held_ = 0;
    unsigned current_ = 0;  // the string being delivered
    std::uint32_t pending_ = 0;  // its pixels not delivered yet
    std::uint16_t prefix_[table_size];
    std::uint16_t suffix_[table_size];  // the string's last pixel
    std::uint16_t first_[table_size];
    std::uint16_t length_[table_size];
};
