// UTF-8 <-> UTF-16 as the Windows conversions without flags behave: malformed input is replaced,
// never a crash, and a byte-order mark is a character like any other.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(Text, WellFormedRoundTrips) {
    struct Case {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain/path.txt", u"plain/path.txt"},
        {"Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DFe"},
        {"\xE2\x82\xAC", u"\u20AC"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xEF\xBB\xBF" "name", u"\uFEFFname"},                // a leading mark is kept
        {"\xEF\xBB\xBF\xEF\xBB\xBF", u"\uFEFF\uFEFF"},
        {"a\xEF\xBB\xBF", u"a\uFEFF"},
        {"\xEF\xBF\xBE" "x", u"\uFFFEx"},                      // a reversed mark swaps nothing
        {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // lengths, not terminators
        // The edges of each sequence length.
        {"\x7F\xC2\x80\xDF\xBF", u"\u007F\u0080\u07FF"},
        {"\xE0\xA0\x80\xEF\xBF\xBF", u"\u0800\uFFFF"},
        {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF"},
        {"\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"},  // either side of the surrogates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
        EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
        EXPECT_EQ(utf16Length(c.utf8), c.utf16.size());
        EXPECT_TRUE(isValidUtf8(c.utf8));
    }
}

TEST(Text, MalformedInputIsReplaced) {
    const std::u16string fffd = u"\uFFFD";
    struct Utf8Case {
        std::string in;
        bool hasReplacement;
    } utf8Cases[] = {
        {"a\xFF" "b", true},        {"\xC3", true},          {"a\xC3", true},
        {"\xC0\xAF", true},         {"\xED\xA0\x80", true},  {"\xF4\x90\x80\x80", true},
        {"\x80\x80", true},         {"\xF0\x9F\x98", true},
    };
    // Only the presence of U+FFFD is required, not how many of them a broken sequence yields.
    // utf16Length still has to agree with the real conversion, whatever that number is.
    for (const Utf8Case& c : utf8Cases) {
        SCOPED_TRACE(c.in);
        std::u16string out = utf8ToUtf16(c.in);
        EXPECT_NE(out.find(fffd), std::u16string::npos);
        EXPECT_FALSE(isValidUtf8(c.in));
        EXPECT_EQ(utf16Length(c.in), out.size());
    }
    // A bad byte must not swallow its neighbours: the characters before and after 0xFF survive as
    // the first and last unit.
    EXPECT_EQ(utf8ToUtf16("a\xFF" "b").front(), u'a');
    EXPECT_EQ(utf8ToUtf16("a\xFF" "b").back(), u'b');

    struct Utf16Case {
        std::u16string in;
        std::string out;
    } utf16Cases[] = {
        {std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
        {std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
        {u"a" + std::u16string(1, char16_t(0xD83D)) + u"b", "a\xEF\xBF\xBD" "b"},
        {std::u16string(1, char16_t(0xDE00)) + std::u16string(1, char16_t(0xD83D)),
         "\xEF\xBF\xBD\xEF\xBF\xBD"},  // low before high is no pair
        {u"x" + std::u16string(1, char16_t(0xD83D)), "x\xEF\xBF\xBD"},
    };
    // This direction is exact: each unpaired surrogate becomes one U+FFFD, which is the three
    // bytes EF BF BD. In the third row 0xD83D is followed by "b", which is no low surrogate, so
    // "b" is kept.
    for (const Utf16Case& c : utf16Cases) {
        SCOPED_TRACE(c.out);
        EXPECT_EQ(utf16ToUtf8(c.in), c.out);
    }
}

// The rows sit on the edges of each sequence length: C2 80 is U+0080, DF BF is U+07FF and E0 A0 80
// is U+0800. C2 41 fails because a continuation byte must lie in 80..BF.
TEST(Text, ValidityTable) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"ascii", true},
        {"\x7F", true},
        {"\xC2\x80", true},
        {"\xDF\xBF", true},
        {"\xE0\xA0\x80", true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xE0\x80\x80", false},      // overlong
        {"\xF0\x80\x80\x80", false},  // overlong
        {"\xED\xBF\xBF", false},      // surrogate
        {"\xF8\x88\x80\x80\x80", false},
        {"\xC2", false},
        {"\xC2\x41", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isValidUtf8(c.text), c.valid);
    }
}

// Random bytes and random units: every conversion returns, and its output is well-formed.
TEST(Text, RandomInputNeverBreaksAConversion) {
    std::mt19937 rng(20240613);
    for (int round = 0; round < 2000; ++round) {
        std::string bytes(rng() % 40, '\0');
        for (char& b : bytes) {
            b = static_cast<char>(rng() & 0xFF);
        }
        std::u16string wide = utf8ToUtf16(bytes);
        EXPECT_EQ(utf16Length(bytes), wide.size());
        EXPECT_TRUE(isValidUtf8(utf16ToUtf8(wide)));

        std::u16string units(rng() % 40, u'\0');
        for (char16_t& u : units) {
            // Mostly surrogates and marks, where the trouble lives.
            u = static_cast<char16_t>(rng() % 4 == 0 ? rng() & 0xFFFF : 0xD800 + rng() % 0x800);
        }
        std::string narrow = utf16ToUtf8(units);
        EXPECT_TRUE(isValidUtf8(narrow));
        // Back again, pairs come back as they were and every lone surrogate as U+FFFD.
        std::u16string replaced = units;
        for (size_t i = 0; i < replaced.size(); ++i) {
            const bool high = replaced[i] >= 0xD800 && replaced[i] <= 0xDBFF;
            const bool low = replaced[i] >= 0xDC00 && replaced[i] <= 0xDFFF;
            if (high && i + 1 < replaced.size() && replaced[i + 1] >= 0xDC00 &&
                replaced[i + 1] <= 0xDFFF) {
                ++i;
            } else if (high || low) {
                replaced[i] = 0xFFFD;
            }
        }
        EXPECT_EQ(utf8ToUtf16(narrow), replaced);
        // Well-formed text with pairs, replacements and marks anywhere is counted without the codec.
        EXPECT_EQ(utf16Length(narrow), units.size());
    }
}

}  // namespace
