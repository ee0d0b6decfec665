// The UTF-8 and UTF-16 conversion used for Windows file names.
#include <gtest/gtest.h>

#include "platform/utf16.h"

// Checks the UTF-8 and UTF-16 conversions against fixed tables, covering names that must survive
// both directions, lone surrogates included, and malformed UTF-8 that must decode to U+FFFD.
TEST(Utf16, RoundTripsEveryKindOfName) {
    const std::pair<std::string, std::u16string> cases[] = {
        {"cat.png", u"cat.png"},
        {"\xc3\xa9t\xc3\xa9.png", u"\u00e9t\u00e9.png"},
        {"\xe8\xb2\x93\xe5\x92\xaa.png", u"\u8c93\u54aa.png"},
        {"\xf0\x9f\x98\x80.png", u"\U0001F600.png"},
        {"\xef\xbd\x9a\xf4\x8f\xbf\xbf", u"\uff5a\U0010FFFF"},
        // Unpaired surrogates, which Windows allows in names.
        {"a\xed\xa0\x80z", std::u16string{u'a', char16_t(0xd800), u'z'}},
        {"\xed\xb0\x80", std::u16string{char16_t(0xdc00)}},
        {"", u""},
    };
    // Each direction is compared with a literal, so matching errors in the two converters can't
    // cancel out.
    for (const auto& [utf8, utf16] : cases) {
        EXPECT_EQ(Utf16_from_utf8(utf8), utf16) << utf8;
        EXPECT_EQ(Utf8_from_utf16(utf16), utf8) << utf8;
    }
}

TEST(Utf16, MalformedUtf8BecomesReplacementCharacters) {
    // One U+FFFD is expected for each bad byte, not for each sequence: the cut-short e8 b2 gives
    // two. "a\xff" is split from "b" because a hex escape would otherwise swallow the b.
    const std::pair<std::string, std::u16string> cases[] = {
        {"a\xff" "b", u"a\ufffdb"},
        {"\xc0\xaf", u"\ufffd\ufffd"},           // overlong "/"
        {"\xe8\xb2", u"\ufffd\ufffd"},           // cut short
        {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // past U+10FFFF
    };
    // Decoding only, since U+FFFD encodes as ef bf bd and can't give back the bad bytes.
    for (const auto& [utf8, utf16] : cases) EXPECT_EQ(Utf16_from_utf8(utf8), utf16);
}
