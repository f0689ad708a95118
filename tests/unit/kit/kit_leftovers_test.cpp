// The kit's record of the entries it sets aside at the host, and their removal at the next
// attach when the process that made them ended: records written and cleared as entries are set
// aside, moved and removed; taken over only from ended processes at the same drive letter; the
// entries removed through the delete sequence, a folder that holds entries left in place.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/kit_aside.h"
#include "support/kit_fixture.h"

using namespace kittest;
using kit::AsideJournal;
using kit::AsideOwner;

namespace {

using Records = std::map<std::string, std::vector<std::string>>;

// Every record file in the kit folder's record folder of the product, by name, with its paths
// (not the temporary file of a write in progress).
Records records(const std::string& kitDir, const std::string& product) {
    Records out;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(kitDir + "/" + product + ".aside", error)) {
        if (entry.path().extension() == ".tmp") {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        std::vector<std::string>& paths = out[entry.path().filename().string()];
        std::string path;
        while (std::getline(text, path, '\0')) {
            paths.push_back(path);
        }
    }
    return out;
}

// The paths of all records whose names begin with `prefix`.
std::vector<std::string> recorded(const Records& all, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : all) {
        if (r.first.rfind(prefix, 0) == 0) {
            out.insert(out.end(), r.second.begin(), r.second.end());
        }
    }
    return out;
}

std::string ownPrefix(char letter) {
    return std::string(1, letter) + "-" + std::to_string(getpid()) + "-";
}

// An owner that once had this process's pid: a process that has ended.
AsideOwner endedOwner(uint64_t serial) {
    AsideOwner owner;
    owner.pid = getpid();
    owner.started = 0;
    owner.serial = serial;
    return owner;
}

// A process that runs until the test ends it.
struct LiveProcess {
    LiveProcess() {
        pid = fork();
        if (pid == 0) {
            execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        kit::processStarted(pid, &owner.started);
        owner.pid = pid;
        owner.serial = 1;
    }
    void end() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~LiveProcess() { end(); }
    pid_t pid = -1;
    AsideOwner owner;
};

// Standard error of this process, into a file, while it lives.
class StderrCapture {
public:
    explicit StderrCapture(const std::string& file) : file_(file) {
        fflush(stderr);
        saved_ = dup(2);
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    std::string text() {
        restore();
        std::ifstream in(file_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }

private:
    void restore() {
        if (saved_ >= 0) {
            fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    std::string file_;
    int saved_ = -1;
};

}  // namespace

// What a storage records follows its entries: added before the set-aside, moved with a folder
// above it, dropped when removed or put back; a name with a line feed comes back whole. Another
// storage at the letter takes over the records of ended processes only.
TEST(KitAside, RecordsOfEndedProcessesAreTakenOverAtTheirLetter) {
    std::string state = makeTempFolder("aside");
    setenv("KX_KIT_DIR", (state + "/kit").c_str(), 1);
    const std::string product = "asidetest";
    AsideJournal otherLetter(endedOwner(2));
    otherLetter.open(product, 'J');
    otherLetter.add(u"\\j\\.kx-deleted-2-1");
    AsideJournal mine;  // of this process: another storage of it may still be mounted
    mine.open(product, 'K');
    mine.add(u"\\mine\\.kx-deleted-3-1");
    LiveProcess live;
    ASSERT_GT(live.pid, 0);
    {
        AsideJournal running(live.owner);
        running.open(product, 'K');
        running.add(u"\\live\\.kx-deleted-4-1");
    }
    // Made last: a record opened at the letter after it would take it over.
    {
        AsideJournal ended(endedOwner(1));
        EXPECT_TRUE(ended.open(product, 'K').empty());
        ended.add(u"\\a\\.kx-deleted-1-1");
        ended.add(u"\\a\\sub\\.kx-replaced-1-2");
        ended.add(u"\\b\\.kx-deleted-1-3");
        ended.add(u"\\b\\line\nfeed\\.kx-deleted-1-4");
        ended.add(u"\\b\\.kx-replaced-1-5");
        ended.renamed(u"\\a", u"\\c", false);
        ended.removed(u"\\b\\.kx-deleted-1-3");
        // A replaced target put back under its name when the replace failed.
        ended.renamed(u"\\b\\.kx-replaced-1-5", u"\\b\\target", false);
        // An entry set aside under a folder whose name starts as another's does not move.
        ended.renamed(u"\\b\\li", u"\\b\\lo", false);
    }

    AsideJournal next;
    std::vector<std::u16string> taken = next.open(product, 'K');
    std::vector<std::u16string> expected = {u"\\c\\.kx-deleted-1-1",
                                            u"\\c\\sub\\.kx-replaced-1-2",
                                            u"\\b\\line\nfeed\\.kx-deleted-1-4"};
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(next.entries(), expected);
    Records all = records(state + "/kit", product);
    EXPECT_EQ(all.size(), 4u) << "the ended process's record went";
    EXPECT_EQ(recorded(all, "J-"), std::vector<std::string>{"\\j\\.kx-deleted-2-1"});
    EXPECT_EQ(recorded(all, "K-" + std::to_string(live.pid) + "-"),
              std::vector<std::string>{"\\live\\.kx-deleted-4-1"});
    EXPECT_EQ(recorded(all, ownPrefix('K')).size(), 4u) << "this process's two records";

    // Once the other process has ended, its record is taken over too.
    live.end();
    AsideJournal after;
    EXPECT_EQ(after.open(product, 'K'), std::vector<std::u16string>{u"\\live\\.kx-deleted-4-1"});
    // A record whose last entry went is no file any more.
    after.removed(u"\\live");
    for (const std::u16string& path : expected) {
        next.removed(path);
    }
    mine.removed(u"\\mine\\.kx-deleted-3-1");
    all = records(state + "/kit", product);
    EXPECT_EQ(all.size(), 1u);
    EXPECT_EQ(recorded(all, "J-").size(), 1u);
    unsetenv("KX_KIT_DIR");
    removeTree(state);
}

// The storage records what it sets aside while it waits at the host (a file unlinked while open,
// a replaced target still open), follows a rename of a folder above it, and clears the record
// once the entry is deleted at the last close.
TEST(KitLeftovers, SetAsideEntriesAreRecordedUntilTheyAreDeleted) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFolder(u"\\d");
    m.host.addFile(u"\\d\\open.txt", "open");
    m.host.addFile(u"\\d\\target.txt", "target");
    m.host.addFile(u"\\d\\source.txt", "source");
    ASSERT_TRUE(m.start()) << m.error;
    int unlinked = open(m.path("d/open.txt").c_str(), O_RDONLY);
    ASSERT_GE(unlinked, 0) << strerror(errno);
    int replaced = open(m.path("d/target.txt").c_str(), O_RDONLY);
    ASSERT_GE(replaced, 0) << strerror(errno);
    ASSERT_EQ(unlink(m.path("d/open.txt").c_str()), 0) << strerror(errno);
    ASSERT_EQ(rename(m.path("d/source.txt").c_str(), m.path("d/target.txt").c_str()), 0)
        << strerror(errno);
    std::vector<std::string> paths = recorded(records(m.kitDir, testProduct()), ownPrefix('K'));
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].rfind("\\d\\.kx-deleted-", 0), 0u) << paths[0];
    EXPECT_EQ(paths[1].rfind("\\d\\.kx-replaced-", 0), 0u) << paths[1];
    for (const std::string& path : paths) {
        EXPECT_TRUE(m.host.exists(std::u16string(path.begin(), path.end()))) << path;
    }

    ASSERT_EQ(rename(m.path("d").c_str(), m.path("e").c_str()), 0) << strerror(errno);
    std::vector<std::string> moved = recorded(records(m.kitDir, testProduct()), ownPrefix('K'));
    ASSERT_EQ(moved.size(), 2u);
    EXPECT_EQ(moved[0], "\\e" + paths[0].substr(2));
    EXPECT_EQ(moved[1], "\\e" + paths[1].substr(2));

    close(unlinked);
    close(replaced);
    ASSERT_TRUE(m.balanced());
    // The replaced target also waits for the kernel to forget it, which an unmount makes sure.
    m.stop();
    for (const std::string& path : moved) {
        EXPECT_FALSE(m.host.exists(std::u16string(path.begin(), path.end()))) << path;
    }
    EXPECT_TRUE(records(m.kitDir, testProduct()).empty()) << "no record is left";
}

// At the attach, the entries that an ended process recorded at the letter are deleted through
// the delete sequence; one whose folder the host does not have yet is deleted once a notice of
// the host names that folder (and one whose folder never comes waits without holding up the
// unmount); a replaced folder that holds entries stays, with a WARN line; the entries of a
// process that still runs stay.
TEST(KitLeftovers, EntriesOfAnEndedProcessAreRemovedAtTheNextAttach) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFolder(u"\\d");
    m.host.addFile(u"\\d\\.kx-deleted-1-1", "left");
    m.host.addFolder(u"\\.kx-replaced-1-2");
    m.host.addFile(u"\\.kx-replaced-1-2\\kept.txt", "data nobody deleted");
    m.host.addFile(u"\\d\\.kx-deleted-2-1", "of a drive that runs");
    LiveProcess live;
    ASSERT_GT(live.pid, 0);
    {
        AsideJournal running(live.owner);
        running.open(testProduct(), 'K');
        running.add(u"\\d\\.kx-deleted-2-1");
        AsideJournal ended(endedOwner(1));
        ended.open(testProduct(), 'K');
        for (const char16_t* path : {u"\\d\\.kx-deleted-1-1", u"\\.kx-replaced-1-2",
                                     u"\\later\\.kx-deleted-1-3", u"\\d\\.kx-deleted-1-4",
                                     u"\\never\\.kx-deleted-1-5"}) {
            ended.add(path);
        }
    }

    StderrCapture log(m.base + "/stderr");
    ASSERT_TRUE(m.start()) << m.error;
    EXPECT_TRUE(waitFor([&] { return !m.host.exists(u"\\d\\.kx-deleted-1-1"); }, 20000));
    EXPECT_EQ(m.host.count("OnDeleteFile", u"\\d\\.kx-deleted-1-1"), 1);

    // The host's folder arrives after the mount, and says so.
    m.host.addFolder(u"\\later");
    m.host.addFile(u"\\later\\.kx-deleted-1-3", "left");
    m.fs.NotifyDirectoryChange(u"\\later", CBFS_ACTION_ADDED, false);
    EXPECT_TRUE(waitFor([&] { return !m.host.exists(u"\\later\\.kx-deleted-1-3"); }, 20000));

    EXPECT_EQ(m.host.content(u"\\.kx-replaced-1-2\\kept.txt"), "data nobody deleted");
    EXPECT_EQ(m.host.count("OnDeleteFile", u"\\.kx-replaced-1-2"), 0);
    EXPECT_TRUE(m.host.exists(u"\\d\\.kx-deleted-2-1"));
    EXPECT_EQ(m.host.count("OnOpenFile", u"\\d\\.kx-deleted-2-1"), 0);
    // The record changes once the host has deleted the entry.
    const std::vector<std::string> kept = {"\\.kx-replaced-1-2", "\\never\\.kx-deleted-1-5"};
    EXPECT_TRUE(waitFor(
        [&] { return recorded(records(m.kitDir, testProduct()), ownPrefix('K')) == kept; }, 20000))
        << "the folder that stays, and the entry whose folder never came, are kept";
    Records all = records(m.kitDir, testProduct());
    EXPECT_EQ(recorded(all, "K-" + std::to_string(live.pid) + "-"),
              std::vector<std::string>{"\\d\\.kx-deleted-2-1"});
    // While that entry still waits for its folder.
    m.stop();
    std::string text = log.text();
    EXPECT_NE(text.find("kit: removed \\d\\.kx-deleted-1-1, set aside by a process that ended"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("kit: removed \\later\\.kx-deleted-1-3"), std::string::npos) << text;
    EXPECT_NE(text.find("kit: WARN: \\.kx-replaced-1-2, set aside by a process that ended, "
                        "still holds entries"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find(".kx-deleted-1-4"), std::string::npos)
        << "an entry gone already is no news: " << text;
}
