/*
 * Filters a list of names by their text alone, opening no file, then sorts those left by byte
 * value. The list is taken by value, so it is trimmed and sorted in place.
 */
#include "app/imagelist.h"

#include <algorithm>
#include <string_view>

namespace {

char Ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool Bytes_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Where plain char is signed, UTF-8 bytes from 0x80 up would otherwise sort before ASCII.
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

}  // namespace

bool Is_selected(const std::string& name) {
    constexpr std::string_view suffix = ".png";
    // A size above 4 keeps the subtraction below from wrapping: a.png gives 5 - 4 = 1.
    if (name.empty() || name.front() == '.' || name.size() <= suffix.size()) return false;
    const std::string_view end = std::string_view(name).substr(name.size() - suffix.size());
    return std::equal(end.begin(), end.end(), suffix.begin(),
                      [](char a, char b) { return Ascii_lower(a) == b; });
}

std::vector<std::string> Select_images(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) { return !Is_selected(name); });
    std::sort(names.begin(), names.end(), Bytes_less);
    return names;
}
