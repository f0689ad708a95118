// How pipe paths map to socket paths, and which folders and names are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/pipe.h"
#include "platform/support/not_private_folders.h"
#include "platform/win_error.h"

namespace {

class PipePathTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("KX_TEST_TMP");
        m_base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kxpp-" +
                 std::to_string(getpid());
        std::filesystem::create_directories(m_base);
        chmod(m_base.c_str(), 0700);
        keep("KX_PIPE_DIR");
        keep("XDG_RUNTIME_DIR");
    }
    void TearDown() override {
        for (const auto& [name, value] : m_saved) {
            value.first ? setenv(name.c_str(), value.second.c_str(), 1) : unsetenv(name.c_str());
        }
        std::error_code ignored;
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
        path = "unchanged";
        kxSetLastError(0);
        EXPECT_FALSE(pipeSocketPath(c.pipePath, &path));
        EXPECT_EQ(c.code, kxGetLastError());
        EXPECT_EQ("unchanged", path);
        EXPECT_EQ(INVALID_PIPE_HANDLE, pipeOpen(c.pipePath));
        EXPECT_EQ(c.code, kxGetLastError());
    }
}

// The pipe folder is the user's alone. A link in its place, even one to a private folder of the
// user's, a folder open to group or others, another user's folder or a file is refused as it is
// by every endpoint function, and nothing is made in it.
TEST_F(PipePathTest, AFolderThatIsNotPrivateIsRefused) {
    std::string own = m_base + "/own";
    ASSERT_EQ(0, mkdir(own.c_str(), 0700));
    const std::vector<NotPrivateFolder> cases = notPrivateFolders();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::string folder = m_base + "/case" + std::to_string(i);
        ASSERT_TRUE(cases[i].make(folder, own));
        struct stat before;
        ASSERT_EQ(0, lstat(folder.c_str(), &before));
        setenv("KX_PIPE_DIR", folder.c_str(), 1);
        std::string path = "unchanged";
        EXPECT_FALSE(pipeSocketPath("\\\\.\\pipe\\agent", &path));
        EXPECT_EQ(ERROR_ACCESS_DENIED, kxGetLastError());
        EXPECT_EQ("unchanged", path);
        EXPECT_EQ(INVALID_PIPE_HANDLE, pipeOpen("\\\\.\\pipe\\agent"));
        EXPECT_EQ(ERROR_ACCESS_DENIED, kxGetLastError());
        EXPECT_EQ(INVALID_PIPE_HANDLE, pipeCreateServer("\\\\.\\pipe\\agent", 8));
        EXPECT_EQ(ERROR_ACCESS_DENIED, kxGetLastError());
        EXPECT_FALSE(pipeDeletePath("\\\\.\\pipe\\agent"));
        EXPECT_EQ(ERROR_ACCESS_DENIED, kxGetLastError());
        struct stat after;
        ASSERT_EQ(0, lstat(folder.c_str(), &after));
        EXPECT_EQ(before.st_mode, after.st_mode) << "refused as it is, not repaired";
        for (const std::string& inside : {folder, own}) {
            EXPECT_NE(0, access((inside + "/agent").c_str(), F_OK)) << inside;
            EXPECT_NE(0, access((inside + "/agent.lock").c_str(), F_OK)) << inside;
        }
    }
}

// Without KX_PIPE_DIR and XDG_RUNTIME_DIR the folder is a guessable name in /tmp that another user
// can take first: as a link to a folder that is the user's at the time of the check (to be
// swapped for the other user's own later), or as a folder of their own.
TEST_F(PipePathTest, TheFallbackFolderTakenFirstIsRefused) {
    unsetenv("KX_PIPE_DIR");
    unsetenv("XDG_RUNTIME_DIR");
    std::string own = m_base + "/own";
    ASSERT_EQ(0, mkdir(own.c_str(), 0700));
    std::string fallback = "/tmp/kx-pipe-" + std::to_string(geteuid());
    struct Case {
        const char* name;
        std::function<bool()> plant;
    };
    std::vector<Case> cases = {
        {"a link", [&] { return symlink(own.c_str(), fallback.c_str()) == 0; }},
    };
    if (geteuid() == 0) {
        cases.push_back({"a folder of another user", [&] {
                             return mkdir(fallback.c_str(), 0700) == 0 &&
                                    chown(fallback.c_str(), 65534, 65534) == 0;
                         }});
    }
    // The folder is the same for every copy of this test: one at a time plants and removes it.
    int tmpLock = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(tmpLock, 0);
    ASSERT_EQ(0, flock(tmpLock, LOCK_EX));
    struct stat st;
    if (lstat(fallback.c_str(), &st) == 0) {
        close(tmpLock);
        GTEST_SKIP() << fallback << " exists already";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.plant());
        std::string path;
        bool mapped = pipeSocketPath("\\\\.\\pipe\\agent", &path);
        uint32_t code = kxGetLastError();
        PipeHandle server = pipeCreateServer("\\\\.\\pipe\\agent", 8);
        pipeClose(server);
        unlink(fallback.c_str());
        rmdir(fallback.c_str());
        EXPECT_FALSE(mapped);
        EXPECT_EQ(ERROR_ACCESS_DENIED, code);
        EXPECT_EQ(INVALID_PIPE_HANDLE, server);
        EXPECT_NE(0, access((own + "/agent").c_str(), F_OK));
    }
    close(tmpLock);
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
