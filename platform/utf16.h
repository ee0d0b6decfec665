// UTF-8 and UTF-16 text, converted without loss in both directions. Windows
// file names are UTF-16 that may hold unpaired surrogates; those are carried
// in UTF-8's three-byte form (as WTF-8 does), so every name read from a
// folder opens again after the round trip.
#pragma once

#include <string>
#include <string_view>

std::u16string Utf16_from_utf8(std::string_view text);
std::string Utf8_from_utf16(std::u16string_view text);
