// How pipe paths map to socket paths, and which folders and names are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/pipe.h"
#include "platform/win_error.h"

namespace {

// Points the pipe path mapping at a scratch folder through environment variables and checks the
// resulting path, or the last error when a path is refused. The fixture saves both variables
// before a test changes them and puts them back afterwards, so one test does not steer the next.
// The tests walk the choice of folder, then the refused names and folders, then the rule that
// errno survives a failed open.
class PipePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("KX_TEST_TMP");
        // An empty KX_TEST_TMP counts as unset and gives /tmp. The process id keeps test programs
        // that run at the same time apart.
        m_base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kxpp-" +
                 std::to_string(getpid());
        std::filesystem::create_directories(m_base);
        keep("KX_PIPE_DIR");
        keep("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            // A variable that was unset is removed again, not set to empty text; the saved flag
            // tells the two cases apart.
            value.first ? setenv(name.c_str(), value.second.c_str(), 1) : unsetenv(name.c_str());
        }
        std::error_code ignored;
        // The error_code overload does not throw for a file system error, so a failed cleanup does
        // not fail the test.
        std::filesystem::remove_all(m_base, ignored);
    }
    void keep(const char* name) {
        const char* value = getenv(name);
        m_saved.push_back({name, {value != nullptr, value != nullptr ? value : ""}});
    }

    std::string m_base;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> m_saved;
};

}  // namespace

TEST_F(PipePathTest, TheFolderComesFromTheEnvironmentInOrder) {
    std::string path;
    // Both variables are set, so the result shows which one wins. Each later step removes one to
    // reach the next choice.
    setenv("KX_PIPE_DIR", (m_base + "/own").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", m_base.c_str(), 1);
    ASSERT_TRUE(pipeSocketPath("\\\\.\\pipe\\agent", &path));
    EXPECT_EQ(m_base + "/own/agent", path);

    unsetenv("KX_PIPE_DIR");
    ASSERT_TRUE(pipeSocketPath("\\\\.\\pipe\\agent", &path));
    // KX_PIPE_DIR is used as it stands, but under XDG_RUNTIME_DIR the sockets get a kx-pipe
    // subfolder.
    EXPECT_EQ(m_base + "/kx-pipe/agent", path);

    unsetenv("XDG_RUNTIME_DIR");
    {
        // The fallback folder is the same for every copy of this test: one at a time makes and
        // removes it, else one could remove it while another checks it.
        int tmpLock = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(tmpLock, 0);
        ASSERT_EQ(0, flock(tmpLock, LOCK_EX));
        std::string fallback = "/tmp/kx-pipe-" + std::to_string(geteuid());
        bool existed = std::filesystem::exists(fallback);
        bool mapped = pipeSocketPath("\\\\.\\pipe\\agent", &path);
        // A folder that was there before the test is kept.
        if (!existed) {
            rmdir(fallback.c_str());
        }
        // Closing the descriptor releases the lock. A failed ASSERT returns from the test at once,
        // so the checks on the result wait until after this line.
        close(tmpLock);
        ASSERT_TRUE(mapped);
        EXPECT_EQ(fallback + "/agent", path);
    }

    // Each folder made on the way is private to the user.
    for (const std::string& folder : {m_base + "/own", m_base + "/kx-pipe"}) {
        struct stat st;
        ASSERT_EQ(0, stat(folder.c_str(), &st)) << folder;
        EXPECT_EQ(0700u, st.st_mode & 07777) << folder;
    }
}

TEST_F(PipePathTest, RefusedNamesAndFolders) {
    setenv("KX_PIPE_DIR", m_base.c_str(), 1);
    // The longest NAME whose socket path still fits in 107 bytes.
    std::string longest(107 - m_base.size() - 1, 'n');
    std::string path;
    ASSERT_TRUE(pipeSocketPath("\\\\.\\pipe\\" + longest, &path));
    // With a base folder of 20 bytes the name gets 107 - 20 - 1 = 86 bytes, the 1 being the slash.
    // One more byte gives the 108 that the last row below expects to be refused.
    EXPECT_EQ(107u, path.size());

    struct Case {
        const char* name;
        std::string pipePath;
        uint32_t code;
    } cases[] = {
        {"no pipe prefix", "agent", ERROR_INVALID_PARAMETER},
        {"forward slashes", "//./pipe/agent", ERROR_INVALID_PARAMETER},
        {"empty name", "\\\\.\\pipe\\", ERROR_INVALID_PARAMETER},
        {"dot", "\\\\.\\pipe\\.", ERROR_INVALID_PARAMETER},
        {"dot dot", "\\\\.\\pipe\\..", ERROR_INVALID_PARAMETER},
        {"slash in the name", "\\\\.\\pipe\\../etc", ERROR_INVALID_PARAMETER},
        {"socket path of 108 bytes", "\\\\.\\pipe\\" + longest + "n", ERROR_FILENAME_EXCED_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The marker text shows that a refused path leaves the caller's string untouched.
        path = "unchanged";
        kxSetLastError(0);
        EXPECT_FALSE(pipeSocketPath(c.pipePath, &path));
        EXPECT_EQ(c.code, kxGetLastError());
        EXPECT_EQ("unchanged", path);
        EXPECT_EQ(INVALID_PIPE_HANDLE, pipeOpen(c.pipePath));
        EXPECT_EQ(c.code, kxGetLastError());
    }

    if (geteuid() == 0) {
        SCOPED_TRACE("a folder of another user");
        std::string foreign = m_base + "/foreign";
        // The mode is the private one, so only the owner set by the next line is wrong. Changing
        // the owner needs root, hence the condition around this block.
        ASSERT_EQ(0, mkdir(foreign.c_str(), 0700));
        ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
        setenv("KX_PIPE_DIR", foreign.c_str(), 1);
        EXPECT_FALSE(pipeSocketPath("\\\\.\\pipe\\agent", &path));
        EXPECT_EQ(ERROR_ACCESS_DENIED, kxGetLastError());
        EXPECT_EQ(INVALID_PIPE_HANDLE, pipeCreateServer("\\\\.\\pipe\\agent", 8));
        EXPECT_EQ(ERROR_ACCESS_DENIED, kxGetLastError());
    }
}

TEST_F(PipePathTest, ErrnoIsLeftAsTheCallerHadIt) {
    setenv("KX_PIPE_DIR", m_base.c_str(), 1);
    // An arbitrary marker: the failed open has to report through the last error and still leave
    // this value in errno.
    errno = 1234;
    EXPECT_EQ(INVALID_PIPE_HANDLE, pipeOpen("\\\\.\\pipe\\nobody"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, kxGetLastError());
    EXPECT_EQ(1234, errno);
}
