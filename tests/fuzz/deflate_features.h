// A deflate walker of the fuzz target's own, independent of both PNG
// decoders: it follows a zlib stream as zlib does, counting the data without
// keeping them, up to zlib's first refusal, and tells whether that refusal is
// one of the streams that zlib refuses and libdeflate 1.14 decodes. The fuzz
// target allows a difference between the decoders only for those.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

enum class Deflate_feature {
    none,                               // zlib refuses something else, or nothing
    length_286_or_287,                  // in a fixed-code block
    distance_30_or_31,                  // in a fixed-code block
    too_many_codes,                     // more than 286 literal/length or 30 distance codes declared
    run_past_codes,                     // a run of code lengths past the declared codes
    one_literal_length_code_sent_as_1,  // a code of one symbol, of one bit, whose other codeword is sent
    one_distance_code_sent_as_1,
    length_without_distance_codes,      // a length symbol in a block whose distance code is empty
};

// zlib's words when it refuses the stream at `feature`.
inline const char* Zlib_words(Deflate_feature feature) {
    switch (feature) {
        case Deflate_feature::length_286_or_287:
        case Deflate_feature::one_literal_length_code_sent_as_1: return "invalid literal/length code";
        case Deflate_feature::distance_30_or_31:
        case Deflate_feature::one_distance_code_sent_as_1:
        case Deflate_feature::length_without_distance_codes: return "invalid distance code";
        case Deflate_feature::too_many_codes: return "too many length or distance symbols";
        case Deflate_feature::run_past_codes: return "invalid bit length repeat";
        case Deflate_feature::none: break;
    }
    return "";
}

namespace deflate_walk {

struct Bit_reader {
    const std::uint8_t* data;
    std::size_t length;
    std::size_t at = 0;  // in bits
    bool ran_out = false;

    // `count` bits, the first the least significant.
    std::uint32_t Get(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i, ++at) {
            if (at / 8 >= length) {
                ran_out = true;
                return 0;
            }
            value |= static_cast<std::uint32_t>(data[at / 8] >> (at % 8) & 1) << i;
        }
        return value;
    }
};

// A canonical Huffman code, decoded a bit at a time.
struct Code {
    int counts[16] = {};
    std::vector<int> symbols;  // in the order of their codewords
    int longest = 0;
    int used = 0;
    bool overfull = false;
    bool complete = false;

    explicit Code(const std::vector<int>& lengths) {
        for (int length : lengths) ++counts[length];
        for (int length = 1; length <= 15; ++length)
            for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol)
                if (lengths[symbol] == length) symbols.push_back(static_cast<int>(symbol));
        used = static_cast<int>(symbols.size());
        int left = 1;
        for (int length = 1; length <= 15; ++length) {
            left = 2 * left - counts[length];
            overfull = overfull || left < 0;
            if (counts[length] > 0) longest = length;
        }
        complete = left == 0;
    }
    // Complete, empty, or one symbol of one bit: the incomplete codes zlib
    // takes for literals and lengths and for distances.
    bool Taken() const { return !overfull && (complete || used == 0 || (used == 1 && longest == 1)); }

    // The next symbol, or -1 for bits that are no codeword (at most the
    // longest codeword's, and one of an empty code, as zlib reads them).
    int Decode(Bit_reader& bits) const {
        int code = 0, first = 0, index = 0;
        for (int length = 1; length <= std::max(longest, 1); ++length) {
            code |= static_cast<int>(bits.Get(1));
            if (code - first < counts[length]) return symbols[static_cast<std::size_t>(index + code - first)];
            index += counts[length];
            first = (first + counts[length]) << 1;
            code <<= 1;
        }
        return -1;
    }
};

// The data of one block of codes: none at its end, or the feature; nothing
// where zlib refuses something else first or the stream is cut short.
inline std::optional<Deflate_feature> Walk_codes(Bit_reader& bits, const Code& literals, const Code& distances,
                                                 std::uint64_t& out) {
    for (;;) {
        const int symbol = literals.Decode(bits);
        if (bits.ran_out) return std::nullopt;
        if (symbol < 0) return Deflate_feature::one_literal_length_code_sent_as_1;
        if (symbol < 256) {
            ++out;
            continue;
        }
        if (symbol == 256) return Deflate_feature::none;
        if (symbol >= 286) return Deflate_feature::length_286_or_287;
        int length = 3, extra = 0;
        for (int s = 257; s < symbol; ++s) {
            length += 1 << extra;
            extra = s + 1 < 265 ? 0 : (s + 1 - 261) / 4;
        }
        if (symbol == 285) length = 258, extra = 0;
        length += static_cast<int>(bits.Get(extra));
        const int distance_symbol = distances.Decode(bits);
        if (bits.ran_out) return std::nullopt;
        if (distance_symbol < 0)
            return distances.used == 0 ? Deflate_feature::length_without_distance_codes
                                       : Deflate_feature::one_distance_code_sent_as_1;
        if (distance_symbol >= 30) return Deflate_feature::distance_30_or_31;
        std::uint64_t distance = 1;
        for (int d = 0; d < distance_symbol; ++d) distance += std::uint64_t{1} << (d < 2 ? 0 : d / 2 - 1);
        distance += bits.Get(distance_symbol < 2 ? 0 : distance_symbol / 2 - 1);
        // zlib's "invalid distance too far back".
        if (bits.ran_out || distance > out) return std::nullopt;
        out += static_cast<std::uint64_t>(length);
    }
}

// A dynamic block's code lengths, read from its header: none, or the
// feature; nothing where zlib refuses the header for something else or the
// stream is cut short.
inline std::optional<Deflate_feature> Read_dynamic_codes(Bit_reader& bits, std::vector<int>& literal_lengths,
                                                         std::vector<int>& distance_lengths) {
    const int literal_codes = static_cast<int>(bits.Get(5)) + 257;
    const int distance_codes = static_cast<int>(bits.Get(5)) + 1;
    const int precode_codes = static_cast<int>(bits.Get(4)) + 4;
    if (bits.ran_out) return std::nullopt;
    if (literal_codes > 286 || distance_codes > 30) return Deflate_feature::too_many_codes;
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    std::vector<int> precode_lengths(19, 0);
    for (int i = 0; i < precode_codes; ++i)
        precode_lengths[static_cast<std::size_t>(order[i])] = static_cast<int>(bits.Get(3));
    const Code precode(precode_lengths);
    // An empty precode zlib takes, but it gives no end of the block.
    if (bits.ran_out || !precode.complete) return std::nullopt;
    std::vector<int> lengths;
    const std::size_t total = static_cast<std::size_t>(literal_codes + distance_codes);
    while (lengths.size() < total) {
        const int symbol = precode.Decode(bits);
        if (symbol < 16) {
            lengths.push_back(symbol);
            continue;
        }
        if (symbol == 16 && lengths.empty()) return std::nullopt;
        const int repeated = symbol == 16 ? lengths.back() : 0;
        const std::size_t run = symbol == 16 ? 3 + bits.Get(2) : symbol == 17 ? 3 + bits.Get(3) : 11 + bits.Get(7);
        if (bits.ran_out) return std::nullopt;
        if (lengths.size() + run > total) return Deflate_feature::run_past_codes;
        lengths.insert(lengths.end(), run, repeated);
    }
    if (bits.ran_out) return std::nullopt;
    literal_lengths.assign(lengths.begin(), lengths.begin() + literal_codes);
    distance_lengths.assign(lengths.begin() + literal_codes, lengths.end());
    // zlib's "invalid code -- missing end-of-block".
    if (literal_lengths[256] == 0) return std::nullopt;
    return Deflate_feature::none;
}

}  // namespace deflate_walk

// The first of the streams zlib refuses and libdeflate decodes that the zlib
// stream of `length` bytes at `data` is, before zlib refuses it for anything
// else; none if zlib refuses it otherwise, or takes it whole.
inline Deflate_feature First_deflate_feature(const std::uint8_t* data, std::size_t length) {
    using namespace deflate_walk;
    if (length < 2) return Deflate_feature::none;
    Bit_reader bits{data + 2, length - 2};
    std::uint64_t out = 0;
    for (bool last = false; !last;) {
        last = bits.Get(1) == 1;
        const std::uint32_t type = bits.Get(2);
        if (bits.ran_out || type == 3) return Deflate_feature::none;
        if (type == 0) {
            bits.at = (bits.at + 7) / 8 * 8;
            const std::uint32_t stored = bits.Get(16), check = bits.Get(16);
            bits.at += 8 * std::size_t{stored};
            if (bits.ran_out || check != (~stored & 0xffff) || bits.at > 8 * bits.length)
                return Deflate_feature::none;
            out += stored;
            continue;
        }
        std::vector<int> literal_lengths(288, 8), distance_lengths(32, 5);
        if (type == 1) {
            std::fill(literal_lengths.begin() + 144, literal_lengths.begin() + 256, 9);
            std::fill(literal_lengths.begin() + 256, literal_lengths.begin() + 280, 7);
        } else {
            const std::optional<Deflate_feature> header = Read_dynamic_codes(bits, literal_lengths, distance_lengths);
            if (header != Deflate_feature::none) return header.value_or(Deflate_feature::none);
        }
        const Code literals(literal_lengths), distances(distance_lengths);
        if (!literals.Taken() || !distances.Taken()) return Deflate_feature::none;
        const std::optional<Deflate_feature> data = Walk_codes(bits, literals, distances, out);
        if (data != Deflate_feature::none) return data.value_or(Deflate_feature::none);
    }
    return Deflate_feature::none;
}
