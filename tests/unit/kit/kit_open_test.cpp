// Open descriptors whatever happens to their names: a file unlinked while open, a new file of
// the old name, folder renames racing each other over held descriptors, a replace that readers
// never see missing, and inode numbers that outlive the kernel's memory of a name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/kit_fixture.h"

using namespace kittest;

TEST(KitOpen, AFileUnlinkedWhileOpenLivesOnThroughItsDescriptorsUntilTheLastClose) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\doomed.txt", "0123456789");
    m.host.addFile(u"\\other.txt", "o");
    ASSERT_TRUE(m.start()) << m.error;

    int fd = open(m.path("doomed.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    int second = open(m.path("doomed.txt").c_str(), O_RDONLY);
    ASSERT_GE(second, 0);
    ASSERT_EQ(unlink(m.path("doomed.txt").c_str()), 0);

    struct stat st;
    EXPECT_EQ(stat(m.path("doomed.txt").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(listedNames(m.root), (std::vector<std::string>{"other.txt"}));
    ASSERT_EQ(fstat(fd, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(readAt(fd, 4, 2), "2345");
    EXPECT_EQ(pwrite(fd, "AB", 2, 0), 2) << strerror(errno);
    EXPECT_EQ(ftruncate(fd, 6), 0) << strerror(errno);
    ASSERT_EQ(fstat(second, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 6);
    EXPECT_EQ(readAt(second, 16, 0), "AB2345");

    // The name is free at once: a new file of that name is another file.
    ASSERT_EQ(m.host.content(u"\\doomed.txt"), "");
    int fresh = open(m.path("doomed.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fresh, 0) << strerror(errno);
    ASSERT_EQ(write(fresh, "new", 3), 3);
    close(fresh);
    EXPECT_EQ(readAt(second, 16, 0), "AB2345");
    EXPECT_EQ(listedNames(m.root), (std::vector<std::string>{"doomed.txt", "other.txt"}));

    close(fd);
    EXPECT_EQ(readAt(second, 2, 4), "45") << "one descriptor left keeps it";
    close(second);
    ASSERT_TRUE(m.balanced());
    // Gone from the host too once the last descriptor closed: only the new file is left.
    EXPECT_TRUE(waitFor([&] { return m.host.treeSize() == 3; }, 20000))
        << "root, other.txt and the new doomed.txt";
    EXPECT_EQ(m.host.content(u"\\doomed.txt"), "new");
}

// The unlink asked whether the file may be deleted; the delete at the last close asks nothing
// again, and a file its descriptor made read-only since is made writable before the delete.
TEST(KitOpen, AFileUnlinkedWhileOpenGoesAtTheLastCloseWhateverItsDescriptorDid) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\doomed.txt", "0123456789");
    ASSERT_TRUE(m.start()) << m.error;
    int fd = open(m.path("doomed.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(unlink(m.path("doomed.txt").c_str()), 0);
    ASSERT_EQ(fchmod(fd, 0444), 0) << strerror(errno);
    m.host.refuseDelete(u"*");
    m.host.clearEvents();
    close(fd);
    EXPECT_TRUE(waitFor([&] { return m.host.treeSize() == 1; }, 20000)) << "the root alone";
    std::vector<SeenEvent> events = m.host.events();
    std::vector<std::string> order;
    for (const SeenEvent& e : events) {
        if (e.name == "OnCanFileBeDeleted" || e.name == "OnSetFileAttributes" ||
            e.name == "OnDeleteFile") {
            order.push_back(e.name + (e.attributes != 0 ? " " + std::to_string(e.attributes) : ""));
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"OnSetFileAttributes 128", "OnDeleteFile"}));
    ASSERT_TRUE(m.balanced());
}

TEST(KitOpen, ADescriptorOfAnUnlinkedFileNeverReachesTheNewFileOfItsName) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\s.txt", "old content");
    ASSERT_TRUE(m.start()) << m.error;
    int old = open(m.path("s.txt").c_str(), O_RDWR);
    ASSERT_GE(old, 0);
    struct stat before;
    ASSERT_EQ(fstat(old, &before), 0);
    ASSERT_EQ(unlink(m.path("s.txt").c_str()), 0);
    int made = open(m.path("s.txt").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(made, 0) << strerror(errno);
    ASSERT_EQ(write(made, "new", 3), 3);
    close(made);

    struct stat st;
    ASSERT_EQ(fstat(old, &st), 0) << strerror(errno);
    EXPECT_EQ(st.st_size, 11);
    EXPECT_EQ(fchmod(old, 0444), 0) << strerror(errno);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(futimens(old, times), 0) << strerror(errno);
    ASSERT_EQ(fstat(old, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0444u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);

    struct stat other;
    ASSERT_EQ(stat(m.path("s.txt").c_str(), &other), 0);
    EXPECT_EQ(other.st_size, 3);
    EXPECT_EQ(other.st_mode & 0777, 0644u) << "the chmod reached the new file";
    EXPECT_NE(other.st_mtim.tv_sec, 1000000000) << "the time reached the new file";
    EXPECT_NE(other.st_ino, before.st_ino);
    close(old);
    ASSERT_TRUE(m.balanced());
}

// Two threads rename an ancestor and a folder below it back and forth while the test writes,
// reads back and stats through descriptors held on files below both.
TEST(KitOpen, RacingFolderRenamesNeverBreakAHeldDescriptor) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFolder(u"\\p");
    m.host.addFolder(u"\\p\\q");
    const int files = 12;
    for (int i = 0; i < files; ++i) {
        m.host.addFile(u"\\p\\q\\f" + std::u16string(1, static_cast<char16_t>(u'a' + i)), "");
    }
    ASSERT_TRUE(m.start()) << m.error;
    std::vector<int> fds;
    for (int i = 0; i < files; ++i) {
        int fd = open(m.path(std::string("p/q/f") + static_cast<char>('a' + i)).c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::atomic<int> renames{0};
    auto renamer = [&](const std::vector<std::pair<std::string, std::string>>& moves) {
        while (!stop) {
            for (const auto& move : moves) {
                if (rename(m.path(move.first).c_str(), m.path(move.second).c_str()) == 0) {
                    ++renames;
                }
            }
        }
    };
    std::thread outer(renamer, std::vector<std::pair<std::string, std::string>>{
                                   {"p", "p2"}, {"p2", "p"}});
    std::thread inner(renamer, std::vector<std::pair<std::string, std::string>>{
                                   {"p/q", "p/q2"}, {"p/q2", "p/q"}, {"p2/q", "p2/q2"},
                                   {"p2/q2", "p2/q"}});
    int failures = 0;
    std::string firstFailure;
    for (int round = 0; round < 40 || renames < 40; ++round) {
        if (round > 100000) {
            break;
        }
        for (int i = 0; i < files; ++i) {
            std::string text = "round " + std::to_string(round) + " file " + std::to_string(i);
            struct stat st;
            bool ok = pwrite(fds[i], text.data(), text.size(), 0) ==
                          static_cast<ssize_t>(text.size()) &&
                      readAt(fds[i], text.size(), 0) == text && fstat(fds[i], &st) == 0 &&
                      fdatasync(fds[i]) == 0;
            if (!ok && failures++ == 0) {
                firstFailure = text + ": " + strerror(errno);
            }
        }
    }
    stop = true;
    outer.join();
    inner.join();
    EXPECT_EQ(failures, 0) << firstFailure;
    EXPECT_GT(renames, 0);
    for (int fd : fds) {
        close(fd);
    }
    ASSERT_TRUE(m.balanced());
}

// chmod and utimens by path go through an open of the file when there is one; opens, writes,
// truncating opens and closes of the file racing them never meet a record half opened or half
// closed.
TEST(KitOpen, AttributeChangesRacingOpensAndClosesOfTheFile) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\f.txt", "");
    ASSERT_TRUE(m.start()) << m.error;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<int> changes{0};
    auto opener = [&](int flags) {
        while (!stop) {
            int fd = open(m.path("f.txt").c_str(), flags);
            if (fd < 0 || write(fd, "x", 1) != 1 || close(fd) != 0) {
                ++failures;
            }
        }
    };
    auto changer = [&](bool mode) {
        struct timespec times[2] = {{1600000000, 0}, {1700000000, 0}};
        for (int i = 0; i < 300; ++i) {
            int rc = mode ? chmod(m.path("f.txt").c_str(), (i % 2) != 0 ? 0644 : 0600)
                          : utimensat(AT_FDCWD, m.path("f.txt").c_str(), times, 0);
            if (rc != 0) {
                ++failures;
            }
            ++changes;
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(opener, O_WRONLY);
    threads.emplace_back(opener, O_WRONLY | O_TRUNC);
    threads.emplace_back(opener, O_RDWR | O_APPEND);
    threads.emplace_back(changer, true);
    threads.emplace_back(changer, false);
    threads[3].join();
    threads[4].join();
    stop = true;
    for (size_t i = 0; i < 3; ++i) {
        threads[i].join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(changes, 600);
    EXPECT_EQ(m.host.count("OnSetFileAttributes", u"\\f.txt"), 600);
    ASSERT_TRUE(m.balanced());
}

// Programs save through a new file renamed over the old one; a reader of the name never finds
// it missing or half there.
TEST(KitOpen, AReplaceIsAtomicToAReaderOfTheTarget) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\target.txt", "version 0");
    ASSERT_TRUE(m.start()) << m.error;
    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::thread saver([&] {
        for (int i = 1; !stop; ++i) {
            std::string temp = m.path("target.txt.tmp");
            int fd = open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
            if (fd < 0) {
                continue;
            }
            std::string text = "version " + std::to_string(i);
            bool written = write(fd, text.data(), text.size()) ==
                           static_cast<ssize_t>(text.size());
            close(fd);
            if (written && rename(temp.c_str(), m.path("target.txt").c_str()) == 0) {
                ++saves;
            }
        }
    });
    int missing = 0, partial = 0, reads = 0;
    std::string firstError;
    for (; reads < 400 || saves < 50; ++reads) {
        if (reads > 200000) {
            break;
        }
        int fd = open(m.path("target.txt").c_str(), O_RDONLY);
        if (fd < 0) {
            if (missing++ == 0) {
                firstError = strerror(errno);
            }
            continue;
        }
        std::string text = readAt(fd, 64, 0);
        close(fd);
        if (text.rfind("version ", 0) != 0) {
            ++partial;
        }
    }
    stop = true;
    saver.join();
    EXPECT_EQ(missing, 0) << "of " << reads << " opens during " << saves << " saves: "
                          << firstError;
    EXPECT_EQ(partial, 0);
    EXPECT_GT(saves, 0);
    ASSERT_TRUE(m.balanced());
}

// The inode number of a file stays while the mount lives, also after the kernel forgot the
// name; where the host gives a file id, it is that id.
TEST(KitOpen, InodeNumbersOutliveTheKernelsMemoryOfAName) {
    REQUIRE_FUSE();
    for (bool hostIds : {false, true}) {
        SCOPED_TRACE(hostIds ? "the host's file ids" : "no file ids from the host");
        KitMount m;
        m.host.reportFileIds(hostIds);
        m.host.addFolder(u"\\dir");
        m.host.addFile(u"\\dir\\f.txt", "f");
        m.host.addFile(u"\\dir\\g.txt", "g");
        ASSERT_TRUE(m.start()) << m.error;
        struct stat first, again, sibling;
        ASSERT_EQ(stat(m.path("dir/f.txt").c_str(), &first), 0);
        ASSERT_EQ(stat(m.path("dir/g.txt").c_str(), &sibling), 0);
        EXPECT_NE(first.st_ino, sibling.st_ino);
        if (hostIds) {
            EXPECT_EQ(first.st_ino, m.host.fileId(u"\\dir\\f.txt"));
        }
        for (int round = 0; round < 5; ++round) {
            SCOPED_TRACE(round);
            // The notice drops the name and the node from the kernel, which then forgets it.
            ASSERT_TRUE(
                m.fs.NotifyDirectoryChange(u"\\dir\\f.txt", CBFS_ACTION_MODIFIED, true));
            ASSERT_TRUE(m.fs.NotifyDirectoryChange(u"\\dir", CBFS_ACTION_MODIFIED, true));
            ASSERT_EQ(stat(m.path("dir/f.txt").c_str(), &again), 0);
            EXPECT_EQ(again.st_ino, first.st_ino);
        }
        ProcessResult ls = runProcess({"ls", "-i", m.path("dir")});
        EXPECT_NE(ls.output.find(std::to_string(first.st_ino) + " f.txt"), std::string::npos)
            << ls.output;
    }
}
