// Downloads through the engine against the real agent: the request under the mutex, the wait for
// the local copy without it, and how the wait ends.
#include <dirent.h>
#include <json/value.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KXFuse/KXFile.h"
#include "common/posix.h"
#include "platform/clock.h"
#include "platform/kx_errno.h"
#include "support/engine_nodes.h"

namespace {

uint64_t clockSeconds() {
    return nowMicros() / 1000000u;
}

std::string readAll(const std::string& path) { return readFile(path); }

class Downloads : public NodeTest {
protected:
    // The bytes the agent has written of its copies in progress.
    off_t copyBytes() {
        const std::string staging = agent.localDir() + "/.kx-agent-copies";
        off_t total = 0;
        if (DIR* dir = opendir(staging.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                struct stat st {};
                if (stat((staging + "/" + entry->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                    total += st.st_size;
                }
            }
            closedir(dir);
        }
        return total;
    }

    bool isRequested(uint32_t inode) {
        bool requested = false;
        withNode(inode, [&](KXFile* node) { requested = node->isDownloadRequested(); });
        return requested;
    }

    // download by inode that is expected to fail; the errno it left.
    int failedDownload(uint32_t inode) {
        errno = 0;
        EXPECT_FALSE(fs->download(inode));
        return errno;
    }

    // A file the tree lists without local copy and with a pending request, so that nothing is
    // sent and only the wait acts.
    void markPending(uint32_t inode, uint64_t listedSize) {
        withNode(inode, [&](KXFile* node) {
            node->setHasLocalCopy(false);
            node->setDownloadRequested(true);
            node->setAttributes(0644, 0, listedSize);
        });
    }
};

TEST_F(Downloads, ServerOnlyFileArrivesAndTheNodeTakesTheLocalStat) {
    startTeam({{"/docs/a.txt", "hello world"}});
    const uint32_t inode = inodeOf("/Team/docs/a.txt");
    ASSERT_FALSE(view("/Team/docs/a.txt").hasLocalCopy);

    ASSERT_TRUE(fs->download(inode)) << errno;

    const std::string local = localPath("Team", "/docs/a.txt");
    EXPECT_EQ(readAll(local), "hello world");
    KXStat st{};
    ASSERT_EQ(posix_stat(local.c_str(), &st), 0);
    NodeView node = view("/Team/docs/a.txt");
    EXPECT_TRUE(node.hasLocalCopy);
    EXPECT_FALSE(isRequested(inode));
    EXPECT_EQ(node.size, 11u);
    EXPECT_EQ(node.mtime, st.mtime);
    EXPECT_EQ(node.mode, st.mode);
    ASSERT_EQ(downloadRequests(), 1u);
    EXPECT_NE(agent.requestsMatching("filePath=/docs/a.txt").size(), 0u)
        << "the request carries the path within the space";

    // A file with its local copy is not asked for again.
    ASSERT_TRUE(fs->download(inode));
    EXPECT_EQ(downloadRequests(), 1u);
}

TEST_F(Downloads, CopyAlreadyCompleteEndsTheWaitAtTheFirstLook) {
    // The copy lies in a holding folder the agent never scans, and the request counts as
    // pending, so nothing is sent: the wait alone finds the copy.
    startTeam({{"/a.txt", "12345"}}, {{"/a.txt", "12345"}}, privateHolding());
    const uint32_t inode = inodeOf("/Team/a.txt");
    markPending(inode, 5);
    // With no time at all the wait still completes: the first look finds the copy.
    fs->setDownloadTimeout(0);
    ASSERT_TRUE(fs->download(inode)) << errno;
    EXPECT_TRUE(view("/Team/a.txt").hasLocalCopy);
    EXPECT_FALSE(isRequested(inode));
    EXPECT_EQ(downloadRequests(), 0u);
    EXPECT_EQ(log.count("file size doesnt match"), 0);
    // The copy was written just now; the agent gives a finished one the server's time, which
    // the tree lists, and a download changes no time.
    withNode(inode, [](KXFile* node) {
        EXPECT_EQ(node->modificationTime(), 0);
        EXPECT_EQ(node->accessTime(), 0);
        EXPECT_EQ(node->changeTime(), 0);
    });
}

TEST_F(Downloads, FolderSendsNothingAndItsWaitLooksAtTheFolder) {
    startTeam({{"/remote/x.txt", "x"}});
    const uint32_t space = inodeOf("/Team");
    const uint32_t remote = inodeOf("/Team/remote");
    fs->setDownloadTimeout(0);

    // The space's folder exists locally: its wait completes at once.
    EXPECT_TRUE(fs->download(space)) << errno;
    // A folder that has no local copy is never requested; its wait runs out.
    EXPECT_EQ(failedDownload(remote), KX_ETIMEDOUT);
    EXPECT_EQ(downloadRequests(), 0u);
    EXPECT_FALSE(fileExists(localPath("Team", "/remote")));
}

TEST_F(Downloads, TwoWaitsForOneFileSendOneRequest) {
    startTeam({{"/big.bin", std::string(200000, 'b')}});
    const uint32_t inode = inodeOf("/Team/big.bin");
    fs->setDownloadTimeout(30);
    Json::Value delay(Json::objectValue);
    delay["cmd"] = "delay";
    delay["action"] = "download";
    delay["ms"] = 300;
    ASSERT_TRUE(agent.control(delay)["ok"].asBool());

    std::atomic<int> succeeded{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        readers.emplace_back([&] {
            if (fs->download(inode)) {
                ++succeeded;
            }
        });
    }
    for (std::thread& t : readers) {
        t.join();
    }
    EXPECT_EQ(succeeded.load(), 2);
    EXPECT_EQ(downloadRequests(), 1u);
    EXPECT_TRUE(view("/Team/big.bin").hasLocalCopy);
    EXPECT_EQ(readAll(localPath("Team", "/big.bin")).size(), 200000u);
}

TEST_F(Downloads, RefusedOrUnansweredRequestTimesOutWithFlagsUnchanged) {
    // The connection's one retry after a dropped or unanswered request gets the same answer.
    struct Case {
        const char* mode;
        int requests;
        uint32_t timeoutSeconds;
    };
    const Case cases[] = {{"status500", 1, 0}, {"close", 2, 1}, {"hang", 2, 0}};
    addSpace("Team");
    putServer("Team", "/a.txt", "abc");
    startAgent();
    // An unanswered request is given up after half a second instead of the shipped hour.
    KXClientTimings timings = fastTimings();
    timings.actionTimeoutMicros = 500000;
    std::string fuseFolder = tmp.file("fuse-short");
    mkdir(fuseFolder.c_str(), 0755);
    fs = std::make_unique<KXFileSystem>(agent.pipePath(), agent.dbPath(), fuseFolder, 0, timings);
    enterSpace("Team");
    const uint32_t inode = inodeOf("/Team/a.txt");

    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        agent.fail("download", c.requests, c.mode);
        fs->setDownloadTimeout(c.timeoutSeconds);
        const size_t before = downloadRequests();
        const uint64_t startSecond = clockSeconds();
        const auto startTime = std::chrono::steady_clock::now();

        EXPECT_EQ(failedDownload(inode), KX_ETIMEDOUT);

        // Expiry is strictly later than start + timeout, and the clock is only read every 1000
        // polls of 1 ms.
        EXPECT_GT(clockSeconds(), startSecond + c.timeoutSeconds);
        EXPECT_GE(std::chrono::steady_clock::now() - startTime, std::chrono::milliseconds(1000));
        EXPECT_EQ(downloadRequests(), before + static_cast<size_t>(c.requests));
        EXPECT_FALSE(isRequested(inode));
        EXPECT_FALSE(view("/Team/a.txt").hasLocalCopy);
    }
    EXPECT_GE(log.count("KXFileSystem::download("), 3);
    EXPECT_GE(log.count("KXFileSystem::waitForDownload() timed out"), 3);
}

TEST_F(Downloads, CopyThatNeverReachesTheListedSizeTimesOut) {
    struct Case {
        const char* name;
        const char* localData;
    };
    // The tree lists 5 bytes; the copies stay shorter or grow longer. They lie where the agent
    // never looks, so no event of its own comes to correct the listed size.
    const Case cases[] = {{"short.txt", "123"}, {"long.txt", "123456789"}};
    Files local;
    for (const Case& c : cases) {
        local.emplace_back(std::string("/") + c.name, c.localData);
    }
    startTeam({{"/short.txt", "12345"}, {"/long.txt", "12345"}}, local, privateHolding());
    fs->setDownloadTimeout(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t inode = inodeOf(std::string("/Team/") + c.name);
        markPending(inode, 5);

        EXPECT_EQ(failedDownload(inode), KX_ETIMEDOUT);
        // A pending request stays marked; the copy is not taken.
        EXPECT_TRUE(isRequested(inode));
        EXPECT_FALSE(view(std::string("/Team/") + c.name).hasLocalCopy);
        EXPECT_EQ(view(std::string("/Team/") + c.name).size, 5u);
        EXPECT_GE(log.count(std::string("Download of ") + c.name + ", file size doesnt match " +
                            std::to_string(strlen(c.localData)) + " != 5"),
                  1);
    }
}

TEST_F(Downloads, PartlyWrittenCopyIsNeverTakenForComplete) {
    const std::string data(65536, 'p');
    startTeam({{"/slow.bin", data}});
    const uint32_t inode = inodeOf("/Team/slow.bin");
    fs->setDownloadTimeout(60);
    // The stand-in agent puts a copy in place only when it is whole; an agent may write it in
    // place. The stand-in accepts the request and waits, and the test writes the copy in place.
    Json::Value delay(Json::objectValue);
    delay["cmd"] = "delay";
    delay["action"] = "download";
    delay["ms"] = 600000;
    ASSERT_TRUE(agent.control(delay)["ok"].asBool());
    const std::string copy = localPath("Team", "/slow.bin");

    // A watcher that finds the node marked local checks that the copy is whole by then.
    std::atomic<bool> done{false};
    std::atomic<int> early{0};
    std::thread watcher([&] {
        while (!done) {
            bool local = false;
            {
                std::lock_guard<std::mutex> lock(fs->mutex());
                KXFile* node = fs->root()->getInode(inode);
                local = node != nullptr && node->hasLocalCopy();
                if (local) {
                    KXStat st{};
                    if (posix_stat(copy.c_str(), &st) != 0 || st.size != 65536) {
                        ++early;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    bool ok = false;
    std::thread reader([&] { ok = fs->download(inode); });
    // Half of the copy, until the wait has seen it; then the rest.
    const bool asked = waitUntil([&] { return downloadRequests() >= 1; }, 30000);
    if (asked) {
        writeFile(copy, data.substr(0, data.size() / 2));
    }
    const bool seen = asked && waitUntil([&] {
        return log.count("Download of slow.bin, file size doesnt match 32768 != 65536") >= 1;
    }, 30000);
    writeFile(copy, data);
    reader.join();
    done = true;
    watcher.join();

    ASSERT_TRUE(asked && seen);
    ASSERT_TRUE(ok) << errno;
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(readAll(copy), data);
    EXPECT_EQ(view("/Team/slow.bin").size, 65536u);
}

TEST_F(Downloads, ServerChangeDuringTheCopyEndsWithTheNewVersionWhole) {
    startTeam({{"/v.bin", std::string(65536, '1')}});
    const uint32_t inode = inodeOf("/Team/v.bin");
    fs->setDownloadTimeout(60);
    Json::Value rate(Json::objectValue);
    rate["cmd"] = "rate";
    rate["bytesPerSecond"] = 32768;
    ASSERT_TRUE(agent.control(rate)["ok"].asBool());

    bool ok = false;
    std::thread reader([&] { ok = fs->download(inode); });
    const std::string local = localPath("Team", "/v.bin");
    // The copy under way, in the agent's folder for copies until it is whole.
    ASSERT_TRUE(waitUntil([&] { return copyBytes() > 0; }, 30000));
    // The agent drops the partial copy, announces the new record and copies again.
    const std::string second(98304, '2');
    putServer("Team", "/v.bin", second);
    reader.join();

    ASSERT_TRUE(ok) << errno;
    EXPECT_EQ(readAll(local), second);
    EXPECT_EQ(view("/Team/v.bin").size, second.size());
}

TEST_F(Downloads, NodeRemovedDuringTheWaitEndsWithENOENT) {
    // A copy of the wrong size keeps the wait looking; the node then leaves the tree.
    startTeam({{"/gone.txt", "12345"}}, {{"/gone.txt", "123"}}, privateHolding());
    const uint32_t inode = inodeOf("/Team/gone.txt");
    markPending(inode, 5);
    fs->setDownloadTimeout(60);

    int error = 0;
    std::thread reader([&] { error = failedDownload(inode); });
    ASSERT_TRUE(waitUntil([&] { return log.count("Download of gone.txt") >= 1; }, 30000));
    {
        std::lock_guard<std::mutex> lock(fs->mutex());
        fs->root()->getInode(inode)->removeFromParent();
    }
    reader.join();
    EXPECT_EQ(error, KX_ENOENT);
    EXPECT_GE(log.count("errno = 2, err str: KXFileSystem::waitForDownload() (KXFileSystem line 1479)"),
              1);
}

TEST_F(Downloads, LookThatFailsOtherThanENOENTEndsTheWaitAtOnce) {
    // The local path is a FIFO: the platform's stat refuses it with EACCES.
    startTeam({{"/pipe.txt", "12345"}}, {}, privateHolding());
    const uint32_t inode = inodeOf("/Team/pipe.txt");
    const std::string local = localPath("Team", "/pipe.txt", privateHolding());
    ASSERT_EQ(mkfifo(local.c_str(), 0600), 0);
    markPending(inode, 5);
    // A long timeout: only the failed look can end this wait in time.
    fs->setDownloadTimeout(600);

    EXPECT_EQ(failedDownload(inode), KX_EACCES);
    EXPECT_GE(log.count("err str: " + local + " (KXFileSystem line 1493)"), 1);
    EXPECT_TRUE(isRequested(inode));
}

TEST_F(Downloads, UnknownInodeFailsBeforeAnyRequest) {
    startTeam({});
    EXPECT_EQ(failedDownload(999999), KX_ENOENT);
    EXPECT_EQ(downloadRequests(), 0u);
    EXPECT_GE(log.count("KXFileSystem::download() inode not found (KXFileSystem line 1525)"), 1);
}

// A download request stands until the agent may have lost it: the event stream's first opening
// loses nothing asked for before it, while a re-opening (the agent may have restarted) loses what
// was asked for before the break and during it, so the next request for such a file is sent
// again. The copies land where the tree never looks, so every request stays pending; each
// file's next request comes as the agent's menu "Download" over the stream, after the stream's
// opening, followed by one for a marker file whose request shows the stream's events were read.
TEST_F(Downloads, ARequestIsAskedAgainOnlyWhenTheEventStreamOpensAgain) {
    addSpace("Team");
    putLocalFolder("Team", "/", privateHolding());
    for (const char* rel : {"/before.txt", "/during.txt", "/m1.txt", "/m2.txt", "/m3.txt"}) {
        putServer("Team", rel, "bytes");
    }
    startAgent();
    // The first stream's head waits until released.
    Json::Value held(Json::objectValue);
    held["ms"] = 600000;
    agent.fail("sse", 1, "delay", held);
    startFileSystem();
    enterSpace("Team", privateHolding());

    auto menuDownload = [&](const std::string& rel) {
        uint32_t space = 0;
        const uint32_t id = agent.fileId("Team", rel, &space);
        Json::Value event(Json::objectValue);
        event["event"] = "MenuAction";
        event["spaceId"] = space;
        event["fileId"] = id;
        event["action"] = "Download";
        return event;
    };
    // The menu download of the file over the open stream (after its opening), then the marker's.
    auto overTheStream = [&](const std::string& rel, const std::string& marker) {
        Json::Value emit(Json::objectValue);
        emit["cmd"] = "emit";
        emit["event"] = menuDownload(rel);
        ASSERT_TRUE(waitUntil([&] { return agent.control(emit)["streams"].asInt() == 1; }, 60000));
        emit["event"] = menuDownload(marker);
        ASSERT_EQ(agent.control(emit)["streams"].asInt(), 1);
        ASSERT_TRUE(waitUntil(
            [&] { return !agent.requestsMatching("filePath=" + marker).empty(); }, 60000));
    };
    auto requestsOf = [&](const std::string& rel) {
        return agent.requestsMatching("filePath=" + rel).size();
    };
    auto sseRequests = [&] { return agent.requestsMatching("/sse?").size(); };
    Json::Value release(Json::objectValue);
    release["cmd"] = "release";
    Json::Value drop(Json::objectValue);
    drop["cmd"] = "drop-stream";

    // Asked for before the stream's first opening.
    ASSERT_TRUE(waitForEventStream());
    inodeOf("/Team/before.txt");
    inodeOf("/Team/during.txt");
    Json::Value first = menuDownload("/before.txt");
    fs->processKXEvent(first);
    ASSERT_EQ(requestsOf("/before.txt"), 1u);
    ASSERT_EQ(sseRequests(), 1u);
    ASSERT_TRUE(agent.control(release)["ok"].asBool());
    overTheStream("/before.txt", "/m1.txt");
    EXPECT_EQ(sseRequests(), 1u);
    EXPECT_EQ(requestsOf("/before.txt"), 1u) << "the first opening lost nothing";

    // Asked for before a break, and while the stream is down.
    agent.fail("sse", 1, "delay", held);
    ASSERT_TRUE(agent.control(drop)["ok"].asBool());
    ASSERT_TRUE(waitUntil([&] { return sseRequests() == 2; }, 60000));
    Json::Value during = menuDownload("/during.txt");
    fs->processKXEvent(during);
    ASSERT_EQ(requestsOf("/during.txt"), 1u);
    ASSERT_TRUE(agent.control(release)["ok"].asBool());
    overTheStream("/during.txt", "/m2.txt");
    EXPECT_EQ(requestsOf("/during.txt"), 2u) << "asked while the stream was down";
    overTheStream("/before.txt", "/m3.txt");
    EXPECT_EQ(requestsOf("/before.txt"), 2u) << "asked before the break";
    EXPECT_EQ(sseRequests(), 2u);
}

}  // namespace
