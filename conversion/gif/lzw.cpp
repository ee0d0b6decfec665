#include "conversion/gif/lzw.h"

#include <algorithm>

#include "conversion/flatten.h"

void Gif_damaged(const std::string& name, const std::string& what) {
    throw Conversion_failure(name + ": damaged GIF image (" + what + ")");
}

int Gif_blocks::Next_byte() {
    if (at_ == length_) {
        if (ended_) return -1;
        std::uint8_t length = 0;
        read_(&length, 1);
        ended_ = length == 0;
        if (ended_) return -1;
        read_(block_, length);
        at_ = 0;
        length_ = length;
    }
    return block_[at_++];
}

void Gif_blocks::Skip_rest() {
    at_ = length_;
    while (Next_byte() >= 0) at_ = length_;
}

Lzw_decoder::Lzw_decoder(Gif_blocks& data, int code_size, const std::string& name)
    : data_(data), name_(name), clear_(1u << code_size), min_width_(code_size + 1) {
    for (unsigned c = 0; c < clear_; ++c) {
        suffix_[c] = first_[c] = static_cast<std::uint16_t>(c);
        prefix_[c] = 0;
        length_[c] = 1;
    }
    Reset();
}

void Lzw_decoder::Read(std::uint16_t* out, std::uint32_t count) {
    while (count > 0) {
        if (pending_ == 0) Next_string();
        const std::uint32_t n = std::min(pending_, count);
        // A string is stored from its end: walk back past what comes
        // after the part wanted, then write that part.
        const std::uint32_t start = length_[current_] - pending_;
        unsigned code = current_;
        for (std::uint32_t at = length_[code]; at > start + n; --at) code = prefix_[code];
        for (std::uint32_t at = start + n; at > start; --at) {
            out[at - start - 1] = suffix_[code];
            code = prefix_[code];
        }
        out += n;
        count -= n;
        pending_ -= n;
    }
}

void Lzw_decoder::Skip(std::uint64_t count) {
    while (count > 0) {
        if (pending_ == 0) Next_string();
        const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(pending_, count));
        count -= n;
        pending_ -= n;
    }
}

void Lzw_decoder::Reset() {
    next_ = clear_ + 2;
    width_ = min_width_;
    previous_ = -1;
}

unsigned Lzw_decoder::Next_code() {
    while (held_ < width_) {
        const int byte = data_.Next_byte();
        if (byte < 0) Gif_damaged(name_, "the compressed image data ends before its last pixel");
        bits_ |= static_cast<std::uint32_t>(byte) << held_;
        held_ += 8;
    }
    const unsigned code = bits_ & ((1u << width_) - 1);
    bits_ >>= width_;
    held_ -= width_;
    return code;
}

// Reads codes up to the next one that stands for pixels, and adds the
// table entry it implies.
void Lzw_decoder::Next_string() {
    for (;;) {
        const unsigned code = Next_code();
        if (code == clear_) {
            Reset();
            continue;
        }
        if (code == clear_ + 1) Gif_damaged(name_, "the compressed image data ends before its last pixel");
        // A code may be the entry that it makes itself: the previous
        // string and that string's first pixel.
        const bool known = code < clear_ || (code > clear_ + 1 && code < next_);
        if (!known && (code != next_ || previous_ < 0)) Gif_damaged(name_, "corrupt compressed image data");
        if (previous_ >= 0 && next_ < table_size) {
            prefix_[next_] = static_cast<std::uint16_t>(previous_);
            suffix_[next_] = known ? first_[code] : first_[previous_];
            first_[next_] = first_[previous_];
            length_[next_] = static_cast<std::uint16_t>(length_[previous_] + 1);
            ++next_;
        }
        previous_ = static_cast<int>(code);
        // Codes widen once the table fills their range, as giflib counts.
        if (next_ >= 1u << width_ && width_ < 12) ++width_;
        current_ = code;
        pending_ = length_[code];
        return;
    }
}
