// The command line's rules that the program's output does not show whole: numbers read as atoi
// reads them, minimum versions and their comparison, the default package path, the volume label's
// cut, and the drive letter read from a real registry folder.
#include "host/main/command_line.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/support/kx_test_tmp.h"

namespace {

// Blanks and one sign may lead, and reading stops at the first character that is no digit: "15x"
// gives 15, "x15" gives 0. Values beyond 32 bits are clamped instead of wrapping, so 2147483648
// becomes INT32_MAX.
TEST(CommandLine, NumbersAreReadAsAtoiReadsThem) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"15", 15},         {"15x", 15},        {"abc", 0},       {"", 0},
        {"  7", 7},         {"-3", -3},         {"+4", 4},        {"x15", 0},
        {"2147483647", INT32_MAX},              {"2147483648", INT32_MAX},
        {"99999999999999999999999", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"-99999999999999999999", INT32_MIN},   {"0012", 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(atoiValue(c.text), c.value);
    }
}

// At least three numbers are needed, and a fifth is ignored.
TEST(CommandLine, MinimumVersions) {
    struct Case {
        const char* text;
        bool ok;
        int version[4];
    } cases[] = {
        {"17.0.0.1", true, {17, 0, 0, 1}},
        {"1.2.3", true, {1, 2, 0, 3}},  // the third number is the fourth component
        {"1.2.3.4.5", true, {1, 2, 3, 4}},
        {"1.2", false, {}},
        {"1", false, {}},
        {"", false, {}},
        {"x.1.2.3", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from -1 exposes a component the parser leaves unwritten: "1.2.3" has to store
        // the 0 in v[2] itself.
        int v[4] = {-1, -1, -1, -1};
        ASSERT_EQ(parseMinimumVersion(c.text, v), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::vector<int>(v, v + 4), std::vector<int>(c.version, c.version + 4));
        }
    }
}

TEST(CommandLine, TheFirstDifferingComponentDecides) {
    struct Case {
        int installed[4];
        int minimum[4];
        bool older;
    } cases[] = {
        {{2, 0, 0, 0}, {1, 5, 0, 0}, false},
        {{1, 5, 0, 0}, {2, 0, 0, 0}, true},
        {{1, 5, 0, 0}, {1, 5, 0, 0}, false},
        {{1, 5, 9, 9}, {1, 6, 0, 0}, true},
        {{1, 6, 0, 0}, {1, 5, 9, 9}, false},
        {{3, 14, 0, 0}, {3, 14, 0, 1}, true},
    };
    for (const Case& c : cases) {
        // The message shows two components only, so a failure in the last row reads "3.14 vs
        // 3.14".
        EXPECT_EQ(versionIsOlder(c.installed, c.minimum), c.older)
            << c.installed[0] << "." << c.installed[1] << " vs " << c.minimum[0] << "."
            << c.minimum[1];
    }
}

// Everything up to the last slash is kept as it stands, be it "./" or the root's "/". A bare
// program name gives a relative path.
TEST(CommandLine, DefaultPackageBesideTheProgram) {
    EXPECT_EQ(defaultCabPath("/opt/kx/bin/ferrylinker"), "/opt/kx/bin/FUSE/cbfsconnect.cab");
    EXPECT_EQ(defaultCabPath("./ferrylinker"), "./FUSE/cbfsconnect.cab");
    EXPECT_EQ(defaultCabPath("ferrylinker"), "FUSE/cbfsconnect.cab");
    EXPECT_EQ(defaultCabPath("/ferrylinker"), "/FUSE/cbfsconnect.cab");
}

// The limit counts UTF-16 units, not bytes or characters: 31 letters stay whole, 40 lose nine.
TEST(CommandLine, VolumeLabelIsCutTo31Units) {
    EXPECT_EQ(volumeLabel("Kestrelix"), u"Kestrelix");
    EXPECT_EQ(volumeLabel(std::string(31, 'a')), std::u16string(31, u'a'));
    EXPECT_EQ(volumeLabel(std::string(40, 'a')), std::u16string(31, u'a'));
    EXPECT_EQ(volumeLabel(""), u"");
    // A pair that would be split at the cut goes whole.
    std::string name = std::string(30, 'a') + "\xF0\x9F\x98\x80" + "b";
    // The emoji takes two units, 31 and 32, and only the first would fit. The label therefore ends
    // at 30 units, and the "b" behind it does not move up into the free place.
    EXPECT_EQ(volumeLabel(name), std::u16string(30, u'a'));
    // The umlaut is two bytes in UTF-8 but one unit, which leaves room for 30 of the 35 letters.
    // Counting bytes would leave 29.
    EXPECT_EQ(volumeLabel("\xC3\xA4" + std::string(35, 'b')),
              u"\u00E4" + std::u16string(30, u'b'));
}

// The stored text may have at most five characters: "E:\ab" yields E, while "E:\abc" with six is
// refused, as is a missing value.
TEST(CommandLine, DriveLetterFromTheRegistry) {
    KxTestTmp tmp;
    // The registry is a folder tree here: a key is a directory, and a value is a file named after
    // the value and its type.
    setenv("KX_REGISTRY_DIR", tmp.path().c_str(), 1);
    const std::string key = tmp.path() + "/HKEY_CURRENT_USER/SOFTWARE/kestrelix/ferrylinker";
    std::filesystem::create_directories(key);
    struct Case {
        const char* stored;  // null: no value
        bool ok;
        char letter;
    } cases[] = {
        {"E", true, 'E'}, {"E:", true, 'E'}, {"E:\\ab", true, 'E'},
        {"E:\\abc", false, 0}, {nullptr, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        // Clears the previous row's value, without which the null case would read "E:\abc".
        // Removing a file that does not exist is no error.
        std::filesystem::remove(key + "/Drive.REG_SZ");
        if (c.stored != nullptr) {
            // The temporary stream closes at the end of the statement, so the text is in the file
            // before it is read.
            std::ofstream(key + "/Drive.REG_SZ") << c.stored;
        }
        char letter = 0;
        EXPECT_EQ(readDriveLetter(&letter), c.ok);
        if (c.ok) {
            EXPECT_EQ(letter, c.letter);
        }
    }
    // Deleting it twice: the second time only logs.
    std::ofstream(key + "/Drive.REG_SZ") << "E";
    deleteDriveLetter();
    EXPECT_FALSE(std::filesystem::exists(key + "/Drive.REG_SZ"));
    deleteDriveLetter();
    // The environment belongs to the whole process, so later tests would inherit the setting. The
    // checks above are EXPECTs, which let a failing test still get here.
    unsetenv("KX_REGISTRY_DIR");
}

}  // namespace
