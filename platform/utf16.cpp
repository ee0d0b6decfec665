/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, keeping no state between calls.
 * Reading UTF-8 goes through a decoder that advances the caller's index and lets surrogate values
 * pass. Writing UTF-8 joins surrogate pairs first, so any UTF-16 input survives a round trip.
 */
#include "platform/utf16.h"

namespace {

constexpr char32_t replacement = 0xfffd;

// Decodes one code point (or unpaired surrogate) at `at`, advancing it.
// Malformed bytes give U+FFFD, one byte at a time.
char32_t Next_code_point(std::string_view text, size_t& at) {
    const auto lead = static_cast<unsigned char>(text[at++]);
    if (lead < 0x80) return lead;
    int length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
    // `at` is already past the lead, so `length - 1` more bytes must remain. A stray continuation
    // byte has length 0.
    if (length == 0 || lead > 0xf4 || at + length - 1 > text.size()) return replacement;
    char32_t value = lead & (0x3f >> (length - 1));
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i - 1]);
        if ((next & 0xc0) != 0x80) return replacement;
        value = value << 6 | (next & 0x3f);
    }
    // Indexed by length, to reject overlong forms: 0xc0 0x80 would give 0, below 0x80.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10ffff) return replacement;
    // Moves only on success, so after a failure decoding resumes just past the lead.
    at += length - 1;
    return value;
}

}  // namespace

std::u16string Utf16_from_utf8(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const char32_t c = Next_code_point(text, at);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // U+1F600 leaves 0xf600, giving 0xd83d and 0xde00.
            out.push_back(static_cast<char16_t>(0xd800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + ((c - 0x10000) & 0x3ff)));
        }
    }
    return out;
}

std::string Utf8_from_utf16(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        char32_t c = text[at];
        // A surrogate without its partner keeps its value and takes the three-byte branch below.
        if (c >= 0xd800 && c < 0xdc00 && at + 1 < text.size() && text[at + 1] >= 0xdc00 &&
            text[at + 1] < 0xe000)
            c = 0x10000 + ((c - 0xd800) << 10) + (text[++at] - 0xdc00);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xc0 | c >> 6));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xe0 | c >> 12));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        } else {
            out.push_back(static_cast<char>(0xf0 | c >> 18));
            out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    return out;
}
