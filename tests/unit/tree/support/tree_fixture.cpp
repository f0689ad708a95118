/*
 * Gives each tree test a temp folder, a log file and a new root, and checks afterwards that
 * nothing was left behind. The temp folder exists before SetUp runs; SetUp then directs the log
 * into it, restarts the inode counter and builds the root. Tests fill the tree through addSpace
 * and add, and read it back through names and treePath. The node count and the lookup maps are
 * globals shared by all tests in the process, so TearDown deletes the root first and then expects
 * them to be empty. readLog splits the log into tags and texts for logCount and logHas.
 */
#include "support/tree_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/KXFSException.h"
#include "common/log.h"

namespace treetest {

namespace fs = std::filesystem;

TempDir::TempDir() {
    static std::atomic<int> sequence{0};
    const char* base = getenv("KX_TEST_TMP");
    std::string root = base != nullptr && *base != '\0' ? base : "/tmp";
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("tree");
    // Names of parameterized tests contain slashes, which would otherwise turn into nested
    // folders.
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    // The process id separates test programs running at the same time, and the sequence number
    // separates folders made within one of them.
    m_path = root + "/tree-" + name + "-" + std::to_string(getpid()) + "-" +
             std::to_string(sequence++);
    // Process ids are reused, so a folder of this name may remain from a run that was cut short.
    fs::remove_all(m_path);
    fs::create_directories(m_path);
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::string TempDir::makeDir(const std::string& relative) const {
    std::string full = m_path + "/" + relative;
    fs::create_directories(full);
    return full;
}

std::vector<LogLine> readLog(const std::string& file) {
    std::vector<LogLine> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // <n>yy(mm-dd hh:mm:ss TAG):[pid:TID]text
        size_t close = line.find("):[");
        // The tag is the last word before "):[", so the search goes backwards from there, past the
        // space between day and time. A line ending in " ERR):[12:7]Bad name" gives the tag "ERR"
        // and the text "Bad name".
        size_t open = line.rfind(' ', close);
        size_t textStart = line.find(']', close);
        if (close == std::string::npos || open == std::string::npos ||
            textStart == std::string::npos) {
            // A line without the usual header is kept whole under an empty tag, so a search for a
            // real tag passes over it.
            lines.push_back({"", line});
            continue;
        }
        lines.push_back({line.substr(open + 1, close - open - 1), line.substr(textStart + 1)});
    }
    return lines;
}

int logCount(const std::string& file, const std::string& tag, const std::string& text) {
    int count = 0;
    for (const LogLine& line : readLog(file)) {
        if (line.tag == tag && line.text.find(text) != std::string::npos) {
            ++count;
        }
    }
    return count;
}

bool logHas(const std::string& file, const std::string& tag, const std::string& text) {
    return logCount(file, tag, text) > 0;
}

testing::AssertionResult throwsKX(const std::function<void()>& fn, int line, int error,
                                  const std::string& message) {
    try {
        fn();
    } catch (const KXFSException& e) {
        // Source file, line, errno and the whole message must all match. A mismatch is returned as
        // a failure that shows the values thrown, instead of letting the exception leave the test.
        if (e.sourceFile() == "KXFile" && e.line() == line && e.error() == error &&
            e.message() == message) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure()
               << "threw " << e.sourceFile() << " line " << e.line() << " errno " << e.error()
               << " \"" << e.message() << "\"; expected line " << line << " errno " << error
               << " \"" << message << "\"";
    } catch (...) {
        return testing::AssertionFailure() << "threw something other than KXFSException";
    }
    return testing::AssertionFailure() << "did not throw";
}

void TreeTest::SetUp() {
    m_spaces = m_temp.makeDir("spaces");
    m_logFile = m_temp.path() + "/fuse.log";
    logInit(m_logFile.c_str(), 0);
    ASSERT_EQ(g_liveFileCount, 0) << "a node of an earlier test is still alive";
    ASSERT_TRUE(g_filesByInode.empty());
    {
        // This has to come before the root is built, because the root takes the next number and
        // must get 1.
        std::lock_guard<std::mutex> lock(g_inodeCounterMutex);
        g_nextInode = 1;
    }
    m_root = new KXRootFolder();
    ASSERT_EQ(m_root->inode(), 1u);
}

void TreeTest::TearDown() {
    // The root itself counts as a live node, and messages logged during its deletion must be in
    // the file before the leak check reads it.
    delete m_root;
    m_root = nullptr;
    EXPECT_EQ(g_liveFileCount, 0);
    EXPECT_TRUE(g_filesByInode.empty());
    EXPECT_TRUE(g_inodesByFileId.empty());
    EXPECT_TRUE(g_spacePaths.empty());
    if (!m_expectLeak) {
        EXPECT_FALSE(logHas(m_logFile, "ERR", "Memory leak detected"));
    }
}

KXFolder* TreeTest::addSpace(const std::string& name, uint32_t spaceId) {
    m_temp.makeDir("spaces/" + name);
    EXPECT_TRUE(m_root->addSpace(m_spaces, name, spaceId));
    return static_cast<KXFolder*>(m_root->getFile(name));
}

KXFile* TreeTest::add(KXFolder* parent, const std::string& name, bool folder, uint32_t fileId) {
    // createFile only records the parent's inode in the node. addToCache is what enters it in the
    // parent's list of children.
    KXFile* node =
        m_root->createFile(parent->inode(), name, nullptr, folder, parent->spaceId(), fileId);
    m_root->addToCache(parent, node);
    return node;
}

std::vector<std::string> TreeTest::names(KXFolder* folder) {
    std::vector<std::string> out;
    for (uint32_t inode : folder->childInodes()) {
        KXFile* child = m_root->getInode(inode);
        // An inode that is listed but cannot be looked up appears as "<missing>", so the
        // comparison in the test fails instead of a null pointer being followed.
        out.push_back(child != nullptr ? child->name() : "<missing>");
    }
    return out;
}

std::string TreeTest::treePath(const KXFile* node) {
    std::string out;
    m_root->getPath(node, out);
    return out;
}

void TreeTest::clearLog() {
    std::ofstream(m_logFile, std::ios::trunc);
}

}  // namespace treetest
