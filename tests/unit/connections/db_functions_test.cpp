// The pure helpers behind the agent-database queries: the Flags filter lists, the permissions
// conversion, the UTF-8 re-encoding and the two collations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connections/DBCon.h"

namespace {

TEST(FlagsInList, GivesExactlyTheListsOfTheTwoQueries) {
    EXPECT_EQ(flagsInList(0x04, 0x62), "4,5,12,20,21,28,132,133,140,148,149,156");
    EXPECT_EQ(flagsInList(0x04, 0xE3), "4,12,20,28");
}

TEST(FlagsInList, AppliesTheFixedRulesBesideRequiredAndForbidden) {
    // Nothing required or forbidden: only the fixed rules filter. 0x02 with 0x10, 0x20 or 0x40 and
    // 0x01 with 0x08 never appear; every value is a folder or visible.
    const std::string all = flagsInList(0, 0);
    std::vector<int> values;
    size_t start = 0;
    while (start < all.size()) {
        size_t comma = all.find(',', start);
        values.push_back(std::stoi(all.substr(start, comma - start)));
        start = comma == std::string::npos ? all.size() : comma + 1;
    }
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values.front(), 1);
    EXPECT_EQ(values.back(), 252);
    for (size_t i = 1; i < values.size(); ++i) {
        EXPECT_LT(values[i - 1], values[i]) << "ascending";
    }
    for (int v : values) {
        SCOPED_TRACE(v);
        EXPECT_TRUE((v & 0x05) != 0);
        EXPECT_FALSE((v & 0x02) != 0 && (v & 0x70) != 0);
        EXPECT_FALSE((v & 0x09) == 0x09);
    }
    for (int v : {2, 8, 9, 0x12, 0x26, 0x46}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(std::find(values.begin(), values.end(), v), values.end());
    }
    for (int v : {1, 3, 4, 6, 0x84, 0x85, 0xFF & ~0x08 & ~0x02}) {
        SCOPED_TRACE(v);
        EXPECT_NE(std::find(values.begin(), values.end(), v), values.end());
    }
    EXPECT_EQ(all.find(' '), std::string::npos);
}

TEST(PermissionsToMode, MapsTheFourGroups) {
    struct Case {
        const char* stored;
        uint32_t mode;
    };
    const Case cases[] = {
        {"1604", 0644},    // 0x0644
        {"24644", 0644},   // 0x6044: the highest group gives the owner too
        {"420", 0124},     // 0x01A4: bit 0x80 has no mode bit
        {"30583", 0777},   // 0x7777
        {"16384", 0400},   // 0x4000 alone
        {"112", 0070},     // 0x0070: group only
        {"256", 0100},     // 0x0100: owner execute from the lower owner group
        {"65535", 0777},   // every bit: no file-type bits, nothing above 0777
        {"  420xyz", 0124},  // atoi: leading blanks, digits up to the first non-digit
        {"+1604", 0644},
        {"abc", 0},
        {"", 0},
        {"-1", 0777},      // all bits set in 32 bits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(permissionsToMode(c.stored), c.mode);
    }
    EXPECT_EQ(permissionsToMode(nullptr), 0u);
}

TEST(ToUtf8String, KeepsWellFormedTextAndReplacesMalformedSequences) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string replacement = "\xEF\xBF\xBD";
    const std::string wellFormed = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80";
    const Case cases[] = {
        {"plain.txt", "plain.txt"},
        {"", ""},
        {wellFormed, wellFormed},
        {"a\xFF" "b", "a" + replacement + "b"},
        {"caf\xE9", "caf" + replacement},  // Latin-1 byte at the end
        {"\xC3(", replacement + "("},        // lead byte without continuation
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(toUtf8String(c.in.c_str()), c.out);
    }
    EXPECT_EQ(toUtf8String(nullptr), "");
    // Only up to the NUL.
    const char withNul[] = "ab\0cd";
    EXPECT_EQ(toUtf8String(withNul), "ab");
}

int sign(int value) { return (value > 0) - (value < 0); }

TEST(Collations, CompareUtf16CodeUnitsWithAndWithoutCase) {
    struct Case {
        std::u16string a;
        std::u16string b;
        int sensitive;
        int insensitive;
    };
    const Case cases[] = {
        {u"abc", u"abc", 0, 0},
        {u"abc", u"abd", -1, -1},
        {u"ab", u"abc", -1, -1},  // a prefix sorts first
        {u"ABC", u"abc", -1, 0},
        {u"\u00C9t\u00E9", u"\u00E9T\u00C9", -1, 0},  // beyond ASCII, case folds too
        {u"z", u"\u00E9", -1, -1},
        // Code units, not code points: a surrogate pair sorts before U+FFFD.
        {u"\U0001F600", u"\uFFFD", -1, -1},
        {u"", u"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a.size() << "/" << c.b.size());
        const int la = static_cast<int>(c.a.size() * 2);
        const int lb = static_cast<int>(c.b.size() * 2);
        EXPECT_EQ(sign(collateUtf16(nullptr, la, c.a.data(), lb, c.b.data())), c.sensitive);
        EXPECT_EQ(sign(collateUtf16(nullptr, lb, c.b.data(), la, c.a.data())), -c.sensitive);
        EXPECT_EQ(sign(collateUtf16CI(nullptr, la, c.a.data(), lb, c.b.data())), c.insensitive);
    }
    // The lengths are in bytes and bound the keys: what lies beyond is not looked at.
    const std::u16string longer = u"abcX";
    const std::u16string shorter = u"abcY";
    EXPECT_EQ(collateUtf16(nullptr, 6, longer.data(), 6, shorter.data()), 0);
}

}  // namespace
