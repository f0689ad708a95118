// reportException: the five classifications, their levels, texts and results, and the same rows
// for a KXFSException handed over by reference.
#include "common/KXFSException.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "common/log.h"
#include "common/support/log_lines.h"
#include "platform/kx_errno.h"

namespace {

// Calls reportException from inside a catch-all handler, which is where it can find the exception
// in flight, and hands back its result. The tests pair that result with the lines a TestLog
// caught, so each case checks return value and log text together. A thrower that returns normally
// fails the test and yields -1.
int reportThrown(const std::function<void()>& thrower, const char* context) {
    try {
        thrower();
    } catch (...) {
        return reportException(context);
    }
    ADD_FAILURE() << "nothing was thrown";
    return -1;
}

TEST(ReportException, ClassifiesLogsAndReturns) {
    struct Case {
        const char* what;
        int levelSetting;
        std::function<void()> thrower;
        int result;
        std::vector<std::string> logged;
    } cases[] = {
        {"internal", 0, [] { throw KXFSException("KXFileSystem", 1234, "no parent", 888); }, 131,
         {"ERR Internal Error in: ctx(\"/a\") : no parent (KXFileSystem line 1234)"}},
        {"ENOENT below DEBUG", 1, [] { throw KXFSException("KXFile", 7, "/a/b", 2); }, 2, {}},
        {"ENOENT at DEBUG", 2, [] { throw KXFSException("KXFile", 7, "/a/b", 2); }, 2,
         {"DEBUG Exception (KXFS): ctx(\"/a\"), errno = 2, err str: /a/b (KXFile line 7)"}},
        {"EEXIST", 0, [] { throw KXFSException("KXClient", 55, "exists", 17); }, 17,
         {"WARN Exception (KXFS): ctx(\"/a\"), errno = 17, err str: exists (KXClient line 55)"}},
        {"any errno unchanged", 0, [] { throw KXFSException("KXFile", 1, "m", 131); }, 131,
         {"WARN Exception (KXFS): ctx(\"/a\"), errno = 131, err str: m (KXFile line 1)"}},
        {"negative errno unchanged", 0, [] { throw KXFSException("KXFile", 1, "m", -4); }, -4,
         {"WARN Exception (KXFS): ctx(\"/a\"), errno = -4, err str: m (KXFile line 1)"}},
        {"percent in message", 0, [] { throw KXFSException("KXFile", 2, "100%s %n", 13); }, 13,
         {"WARN Exception (KXFS): ctx(\"/a\"), errno = 13, err str: 100%s %n (KXFile line 2)"}},
        {"out of memory", 0, [] { throw std::bad_alloc(); }, 131,
         {"ERR Exception (STD):  ctx(\"/a\"), what: std::bad_alloc"}},
        {"runtime error", 0, [] { throw std::runtime_error("broken"); }, 131,
         {"ERR Exception (STD):  ctx(\"/a\"), what: broken"}},
        {"an integer", 0, [] { throw 42; }, 131,
         {"ERR Exception (Unknown):  ctx(\"/a\"), Unknown exception"}},
        {"a text", 0, [] { throw "text"; }, 131,
         {"ERR Exception (Unknown):  ctx(\"/a\"), Unknown exception"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            TestLog log(c.levelSetting);
            errno = 99;
            EXPECT_EQ(reportThrown(c.thrower, "ctx(\"/a\")"), c.result);
            EXPECT_EQ(log.tagged(), c.logged);
        }
        // A KXFSException caught by reference and handed over gets the very same row.
        try {
            c.thrower();
        } catch (const KXFSException& e) {
            TestLog log(c.levelSetting);
            EXPECT_EQ(reportException("ctx(\"/a\")", e), c.result);
            EXPECT_EQ(log.tagged(), c.logged);
        } catch (...) {
        }
    }
}

TEST(ReportException, ContextIsCutAt255Bytes) {
    TestLog log(0);
    std::string context(300, 'c');
    context.replace(250, 10, "0123456789");
    EXPECT_EQ(reportThrown([] { throw KXFSException("KXFile", 3, "m", 17); }, context.c_str()), 17);
    EXPECT_EQ(reportThrown([] { throw 1; }, context.c_str()), 131);
    EXPECT_EQ(reportException(context.c_str(), KXFSException("KXFile", 4, "m", 17)), 17);
    std::string cut = context.substr(0, 255);
    EXPECT_EQ(log.tagged(),
              (std::vector<std::string>{
                  "WARN Exception (KXFS): " + cut + ", errno = 17, err str: m (KXFile line 3)",
                  "ERR Exception (Unknown):  " + cut + ", Unknown exception",
                  "WARN Exception (KXFS): " + cut + ", errno = 17, err str: m (KXFile line 4)"}));
}

// A caller outside any handler has nothing to rethrow; it gets the unknown row, not an abort.
TEST(ReportException, NothingInFlight) {
    TestLog log(0);
    EXPECT_EQ(reportException("KXFileSystem::getFile(\"/x\")"), 131);
    EXPECT_EQ(log.tagged(), (std::vector<std::string>{
                                "ERR Exception (Unknown):  KXFileSystem::getFile(\"/x\"), Unknown "
                                "exception"}));
}

TEST(KXFSException, CarriesItsFieldsThroughCopies) {
    std::string file = "KXFile";
    std::string message = "the message";
    KXFSException original(file.c_str(), 99, message.c_str(), 21);
    // Overwriting both source strings shows that the exception holds texts of its own and not the
    // pointers it was given.
    file.assign("changed");
    message.assign("changed");
    KXFSException copy(original);
    for (const KXFSException* e : {&original, &copy}) {
        EXPECT_EQ(e->sourceFile(), "KXFile");
        EXPECT_EQ(e->line(), 99);
        EXPECT_EQ(e->message(), "the message");
        EXPECT_EQ(e->error(), 21);
        // what() keeps the base class's generic text; the real message is reached through
        // message() only.
        EXPECT_STREQ(e->what(), std::exception().what());
    }
    // Null texts are accepted and read back as empty strings.
    KXFSException empty(nullptr, 0, nullptr, 888);
    EXPECT_EQ(empty.sourceFile(), "");
    EXPECT_EQ(empty.message(), "");
    try {
        throw copy;
    } catch (const std::exception& e) {
        // Caught by reference to the base, the object keeps its real type, so a handler for
        // std::exception can still recognise it.
        EXPECT_NE(dynamic_cast<const KXFSException*>(&e), nullptr);
    }
}

}  // namespace
