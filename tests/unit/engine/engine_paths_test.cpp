// The path helpers that every part of the engine builds its paths with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KXFuse/KXFileSystem.h"

namespace {

// One leading slash is dropped and a trailing slash adds no component, but a doubled slash inside
// gives an empty one. So "//" loses its first slash and yields a single empty component.
TEST(PathHelpers, SplitPath) {
    struct Case {
        const char* path;
        std::vector<std::string> components;
    };
    const Case cases[] = {
        {"", {}},
        {"/", {}},
        {"/a", {"a"}},
        {"a/b", {"a", "b"}},
        {"/a/b/c", {"a", "b", "c"}},
        {"/a//b/", {"a", "", "b"}},
        {"//", {""}},
        {"/a/", {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(splitPath(c.path), c.components);
    }
}

TEST(PathHelpers, LastPathComponent) {
    // An empty list is valid input and gives an empty text.
    EXPECT_EQ(lastPathComponent({}), "");
    EXPECT_EQ(lastPathComponent({"a", "b"}), "b");
    EXPECT_EQ(lastPathComponent(splitPath("/a//b/")), "b");
}

// The join puts one slash between base and part, dropping a surplus one if both bring it. Further
// slashes in the part stay: "/a" and "//x" give "/a//x".
TEST(PathHelpers, AppendPathComponent) {
    struct Case {
        const char* base;
        const char* part;
        const char* result;
    };
    const Case cases[] = {
        {"", "x", "/x"},         {"", "/x", "/x"},           {"/a", "x", "/a/x"},
        {"/a/", "x", "/a/x"},    {"/a/", "/x", "/a/x"},      {"/a", "/x", "/a/x"},
        {"/a", "x/y", "/a/x/y"}, {"/a", "//x", "/a//x"},     {"/a", "", "/a/"},
        {"", "", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " + " + c.part);
        std::string base = c.base;
        appendPathComponent(base, c.part);
        EXPECT_EQ(base, c.result);
    }
}

// The result starts at the slash behind the first component, or is "/" when there is none. A
// missing leading slash makes no difference.
TEST(PathHelpers, StripSpaceName) {
    struct Case {
        const char* path;
        const char* result;
    };
    const Case cases[] = {
        {"/space/a/b", "/a/b"}, {"/space", "/"}, {"/space/", "/"},
        {"/", "/"},             {"", "/"},       {"space/a", "/a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(stripSpaceName(c.path), c.result);
    }
    // The result is a part of the given text, not a copy.
    const char* path = "/Team/docs/a.txt";
    // Compares addresses, not texts: "/Team" is 5 characters long. The result is therefore valid
    // only as long as the given text.
    EXPECT_EQ(stripSpaceName(path), path + 5);
}

}  // namespace
