// The pure pieces of the agent client: url encoding and the click message's file id.

#include <gtest/gtest.h>

#include "KXFuse/ClickMessage.h"
#include "KXFuse/KXClient.h"

namespace {

TEST(UrlEncode, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Each byte is escaped on its own with upper-case hex digits, so the two bytes C3 84 become
    // %C3%84, while '/' stays as it is.
    const Case cases[] = {
        {"/Reports \xC3\x84/a+b.txt", "/Reports%20%C3%84/a%2Bb.txt"},
        {"AZaz09!'()*-./_~", "AZaz09!'()*-./_~"},
        {"a b%c&d=e?f#g", "a%20b%25c%26d%3De%3Ff%23g"},
        {"\x01\x7F\xFF", "%01%7F%FF"},
        {"", ""},
        {"\"<>[]\\^`{|}:;,@$", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D%3A%3B%2C%40%24"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(urlEncode(c.in), c.out);
    }
}

TEST(UrlEncode, StopsAtTheTerminator) {
    // The array holds a NUL before 'b'. The expected "a%20" shows that the input is read as a C
    // string up to the first NUL.
    const char text[] = {'a', ' ', '\0', 'b', '\0'};
    EXPECT_EQ(urlEncode(text), "a%20");
}

TEST(ClickMessage, FileIdIsLittleEndianInBytesFourToSeven) {
    struct Case {
        ClickMessage message;
        uint32_t id;
    };
    // Bytes 0..3 differ between the cases to show that they do not affect the id. Bytes 78 56 34
    // 12 give 0x12345678, and four FF bytes give the largest unsigned id, not -1.
    const Case cases[] = {
        {{{0xFF, 0xFF, 0xFF, 0xFF, 0x2A, 0, 0, 0}}, 42},
        {{{0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}}, 0x12345678u},
        {{{1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}}, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.message.fileId(), c.id);
    }
}

}  // namespace
