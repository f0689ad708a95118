// The storage's lifecycle on a real mount: the mount event before any request and on the
// mounting thread, the unmount event exactly once however the storage goes away, drive letters,
// a process that dies, and the kit's install, status and icon calls.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/support/not_private_folders.h"
#include "support/kit_fixture.h"

using namespace kittest;

// Comes from the linked libfuse; the install test compares its version with the one the kit
// reports.
extern "C" const char* fuse_pkgversion(void);

TEST(KitLifecycle, MountEventRunsOnTheMountingThreadBeforeAnyRequest) {
    REQUIRE_FUSE();
    KitMount m;
    m.host.addFile(u"\\a.txt", "hello");
    ASSERT_TRUE(m.start()) << m.error;
    EXPECT_EQ(m.host.mounted, 1);
    EXPECT_EQ(m.host.mountThread, std::this_thread::get_id());
    EXPECT_TRUE(m.fs.IsStorageMounted());
    EXPECT_TRUE(mountedAt(m.root));

    ProcessResult cat = runProcess({"cat", m.path("a.txt")});
    EXPECT_EQ(cat.exitCode, 0);
    EXPECT_EQ(cat.output, "hello");

    std::vector<SeenEvent> events = m.host.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().name, "OnStorageMounted");
    EXPECT_FALSE(m.host.requestBeforeMount);
    // Starts at 1 because entry 0, the mount event, is the one that has to run on this thread.
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_NE(events[i].thread, m.host.mountThread) << events[i].name << " on the host's thread";
    }

    ASSERT_EQ(m.fs.CountMountPoints(), 1);
    // The kit hands over the string, and the caller frees it with delete[].
    char16_t* point = nullptr;
    uint32_t flags = 0;
    m.fs.GetMountPointByIndex(0, &point, &flags, nullptr);
    EXPECT_EQ(std::u16string(point), u"K:");
    EXPECT_EQ(flags, 0x10010000u);
    delete[] point;

    m.fs.DetachMountPoint(u"K:", 0x10000, nullptr);
    EXPECT_FALSE(mountedAt(m.root));
    m.fs.UnmountStorage(0);
    EXPECT_EQ(m.host.unmounted, 1);
    EXPECT_EQ(m.host.events().back().name, "OnStorageUnmounted");
    m.fs.DestroyVirtualStorage(1);
    m.attached = false;
    // Still 1 after the destroy: UnmountStorage has already raised the event, and the last step
    // must not repeat it.
    EXPECT_EQ(m.host.unmounted, 1);
    EXPECT_EQ(m.host.opens, m.host.closes);
}

// Checks the order the kit demands: Initialize, then CreateVirtualStorage, then MountStorage, with
// the handlers set before the storage is created.
TEST(KitLifecycle, OutOfOrderCallsAndMissingHandlersAreRefused) {
    REQUIRE_FUSE();
    // The first checks run in a fresh process, where Initialize has not run.
    std::string drives = makeTempFolder("uninit");
    // Initialize acts on the whole process, and another test may have run it here already, so only
    // a new process can show the state before it.
    auto helper = startHelper("uninitialized", drives);
    EXPECT_EQ(helper->wait(20000), 21) << "CreateVirtualStorage before Initialize";
    removeTree(drives);

    CallbackFileSystem bare;
    EXPECT_EQ(codeOf([&] { CallbackFileSystem().Initialize("bad name,with=comma"); }), 87);
    initializeKit();
    EXPECT_NE(codeOf([&] { bare.MountStorage(0); }), 0) << "no storage yet";
    EXPECT_NE(codeOf([&] { bare.NotifyDirectoryChange(u"\\a", 1, false); }), 0);
    bare.CreateVirtualStorage();
    // The storage exists now, so the call gets as far as the handler check and answers -1, which
    // is no Windows code.
    EXPECT_EQ(codeOf([&] { bare.MountStorage(0); }), -1) << "required handlers missing";
    EXPECT_NE(codeOf([&] { bare.SetOnReadFile(nullptr); }), 0) << "setter after creation";
    EXPECT_FALSE(bare.IsStorageMounted());
    // The refused mount leaves the created storage behind, so it still has to be destroyed.
    bare.DestroyVirtualStorage(1);
}

TEST(KitLifecycle, DriveLettersMapToFoldersUnderTheDrivesFolder) {
    REQUIRE_FUSE();
    KitMount m;
    initializeKit();
    m.fs.CreateVirtualStorage();
    m.fs.MountStorage(0);
    // Each name breaks the form of one ASCII letter and a colon in its own way: empty, a digit,
    // two letters, no colon, a trailing backslash, a letter outside ASCII. The refusals must leave
    // the storage usable, as the next attach runs on it.
    for (const char16_t* bad : {u"", u"1:", u"KK:", u"K", u"K:\\", u"\u00c4:"}) {
        EXPECT_EQ(codeOf([&] { m.fs.AttachMountPoint(bad, 0, nullptr); }), 87);
    }
    // Lower case names the same letter.
    m.fs.AttachMountPoint(u"q:", 0x10010000, nullptr);
    // The test attached without start(), so it sets the fixture's state and root by hand.
    m.attached = true;
    m.root = m.drivesDir + "/Q";
    EXPECT_TRUE(mountedAt(m.root));
    struct stat st;
    ASSERT_EQ(lstat(m.drivesDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the drives folder is private";
    EXPECT_NE(codeOf([&] { m.fs.AttachMountPoint(u"R:", 0, nullptr); }), 0)
        << "one mount point per storage";

    // Another storage cannot take a letter in use.
    MemoryHost otherHost;
    // Declared after its host, so it is destroyed first, while the host still exists. The handlers
    // go in before CreateVirtualStorage, since setters are refused afterwards.
    CallbackFileSystem other;
    otherHost.install(other);
    other.CreateVirtualStorage();
    other.MountStorage(0);
    // The first storage attached as "q:", so the clash also shows that letters are compared
    // without regard to case.
    EXPECT_EQ(codeOf([&] { other.AttachMountPoint(u"Q:", 0, nullptr); }), 183);
    other.UnmountStorage(0);
    EXPECT_EQ(otherHost.unmounted, 1) << "a storage that never attached still ends once";
}

// The drives folder and the state folder are the user's alone: a link in their place (even one
// to a private folder of the user's), a folder open to group or others, another user's folder or
// a file is refused as it is, nothing is made or mounted in it, and a record found there is not
// believed.
TEST(KitLifecycle, DrivesAndStateFoldersThatAreNotPrivateAreRefused) {
    REQUIRE_FUSE();
    initializeKit();
    std::string base = makeTempFolder("refused");
    std::string own = base + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    const std::vector<NotPrivateFolder> cases = notPrivateFolders();
    std::string package = base + "/package.cab";
    std::ofstream(package) << "package";
    std::u16string package16(package.begin(), package.end());
    const std::string record = std::string("/") + testProduct() + ".installed";
    // A record as Install writes one, planted where each case's folder leads.
    std::ofstream(own + record) << "modules=0x20002\n";
    for (size_t i = 0; i < cases.size(); ++i) {
        const NotPrivateFolder& c = cases[i];
        SCOPED_TRACE(c.name);
        // A link or a file is "path not found" (3), a folder not the user's alone "access denied".
        const int32_t code = c.notAFolder ? 3 : 5;
        std::string folder = base + "/case" + std::to_string(i);
        ASSERT_TRUE(c.make(folder, own));
        struct stat before;
        ASSERT_EQ(lstat(folder.c_str(), &before), 0);
        if (S_ISDIR(before.st_mode)) {
            std::ofstream(folder + record) << "modules=0x20002\n";
        }
        {
            KitMount m;
            setenv("KX_DRIVES_DIR", folder.c_str(), 1);
            EXPECT_FALSE(m.start());
            EXPECT_EQ(m.error.substr(0, m.error.find(' ')), std::to_string(code)) << m.error;
        }
        setenv("KX_KIT_DIR", folder.c_str(), 1);
        bool installed = true;
        uint32_t high = 9, low = 9;
        CBServiceStatus status;
        CallbackFileSystem::GetModuleStatus(testProduct(), CBFS_MODULE_DRIVER, &installed, &high,
                                            &low, &status);
        EXPECT_FALSE(installed);
        bool reboot = false;
        EXPECT_EQ(codeOf([&] {
                      CallbackFileSystem::Install(package16.c_str(), testProduct(), u"", 1, 0x20002,
                                                  &reboot);
                  }),
                  code);
        EXPECT_EQ(codeOf([&] {
                      CallbackFileSystem::Uninstall(package16.c_str(), testProduct(), u"", &reboot);
                  }),
                  code);
        unsetenv("KX_KIT_DIR");
        struct stat after;
        ASSERT_EQ(lstat(folder.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode) << "refused as it is, not repaired";
        EXPECT_EQ(access((folder + "/K").c_str(), F_OK), -1);
        EXPECT_EQ(access((own + "/K").c_str(), F_OK), -1);
        EXPECT_EQ(access((own + record).c_str(), F_OK), 0) << "not removed through the link";
        std::ifstream kept(own + record);
        std::string line;
        std::getline(kept, line);
        EXPECT_EQ(line, "modules=0x20002") << "nor written through it";
    }
    removeTree(base);
}

// However the storage goes away, OnStorageUnmounted runs exactly once, and the host's later
// teardown steps fail instead of raising it again.
TEST(KitLifecycle, UnmountFromOutsideRaisesTheUnmountEventOnce) {
    REQUIRE_FUSE();
    struct Case {
        const char* name;
        // Opens a file through the mount before the unmount. The fusermount3 case leaves it out,
        // because a plain -u fails on a busy mount.
        bool holdFileOpen;
        // Returns whether the unmount call reported success; the event may follow later, so the
        // test polls for it.
        std::function<bool(KitMount&)> unmount;
    };
    const std::vector<Case> cases = {
        {"fusermount3 -u", false,
         [](KitMount& m) { return runProcess({"fusermount3", "-u", m.root}).exitCode == 0; }},
        {"UnmountByMountPoint from another process", false,
         [](KitMount& m) { return startHelper("unmount:K:1", m.drivesDir)->wait(20000) == 0; }},
        {"UnmountByMountPoint in this process", false,
         [](KitMount&) { return CallbackFileSystem::UnmountByMountPoint(u"k:", true) == 1; }},
        {"forced UnmountByMountPoint with a file open", true,
         [](KitMount&) { return CallbackFileSystem::UnmountByMountPoint(u"K:", true) == 1; }},
        // Without the FUSE control file system (not mounted on every machine) nothing but the
        // owning process itself can end a mount that has files open.
        {"forced UnmountByMountPoint from another process with a file open", true,
         [](KitMount& m) { return startHelper("unmount:K:1", m.drivesDir)->wait(20000) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KitMount m;
        m.host.addFile(u"\\open.txt", "data");
        ASSERT_TRUE(m.start()) << m.error;
        int fd = -1;
        if (c.holdFileOpen) {
            fd = open(m.path("open.txt").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
        }
        EXPECT_TRUE(c.unmount(m));
        EXPECT_TRUE(waitFor([&] { return m.host.unmounted == 1; }, 10000));
        // Checked while fd is still open here, so the matching close has to come from the kit's
        // teardown and not from this process closing its file.
        EXPECT_EQ(m.host.opens, m.host.closes) << "every open got its close by the unmount event";
        EXPECT_TRUE(waitFor([&] { return !mountedAt(m.root); }, 10000));
        // 21 says there is nothing left to detach. Only DestroyVirtualStorage below must still
        // succeed.
        EXPECT_EQ(codeOf([&] { m.fs.DetachMountPoint(u"K:", 0x10000, nullptr); }), 21);
        EXPECT_NE(codeOf([&] { m.fs.UnmountStorage(0); }), 0);
        if (fd >= 0) {
            close(fd);
        }
        m.fs.DestroyVirtualStorage(1);
        m.attached = false;
        EXPECT_EQ(m.host.unmounted, 1);
        // The return value counts the mounts ended: 1 in the cases above, 0 now.
        EXPECT_EQ(CallbackFileSystem::UnmountByMountPoint(u"K:", true), 0) << "nothing left";
    }
}

// Parallel clients keep requests queued, so that workers read beside the one that reads
// otherwise: however the storage goes away under them, every reader ends, the unmount event runs
// once and every open gets its close.
TEST(KitLifecycle, TheLoopEndsUnderParallelClients) {
    REQUIRE_FUSE();
    struct Case {
        const char* name;
        std::function<void(KitMount&)> end;
    };
    const std::vector<Case> cases = {
        // Lazily: the clients have files open at any time.
        {"fusermount3 -u -z",
         [](KitMount& m) {
             EXPECT_EQ(runProcess({"fusermount3", "-u", "-z", m.root}).exitCode, 0);
         }},
        {"forced UnmountByMountPoint",
         [](KitMount&) { EXPECT_EQ(CallbackFileSystem::UnmountByMountPoint(u"K:", true), 1); }},
        {"the host's teardown", [](KitMount& m) { m.stop(); }},
    };
    constexpr int kClients = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KitMount m;
        for (int i = 0; i < kClients; ++i) {
            m.host.addFile(drivePath("f" + std::to_string(i)), "content " + std::to_string(i));
        }
        ASSERT_TRUE(m.start()) << m.error;
        std::atomic<int> reads{0};
        std::atomic<int> ended{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                const std::string file = m.path("f" + std::to_string(i));
                // Past the page cache, so that every read reaches the host; until the drive is
                // gone.
                for (;;) {
                    int fd = open(file.c_str(), O_RDONLY | O_DIRECT);
                    if (fd < 0) {
                        break;
                    }
                    std::string got = readAt(fd, 64, 0);
                    close(fd);
                    if (got.empty()) {
                        break;
                    }
                    ++reads;
                }
                ++ended;
            });
        }
        EXPECT_TRUE(waitFor([&] { return reads >= 100 * kClients || ended > 0; }, 20000));
        EXPECT_EQ(ended, 0) << "no client failed while the drive was there";
        c.end(m);
        EXPECT_TRUE(waitFor([&] { return ended == kClients; }, 20000)) << "clients left";
        EXPECT_TRUE(waitFor([&] { return m.host.unmounted == 1; }, 20000));
        for (std::thread& t : clients) {
            t.join();
        }
        EXPECT_TRUE(m.balanced());
        m.stop();
        EXPECT_EQ(m.host.unmounted, 1);
    }
}

// Killed outright, and killed with its device let go of last (as a worker blocked in a read of
// the device can do on a busy machine): fusermount3 then finds the connection still there when
// its socket closes, and only the kit's own guard removes the mount.
TEST(KitLifecycle, AProcessThatDiesLeavesNoDeadMount) {
    REQUIRE_FUSE();
    for (const char* action : {"mount:M", "lingering:M"}) {
        SCOPED_TRACE(action);
        std::string drives = makeTempFolder("dies");
        auto helper = startHelper(action, drives);
        ASSERT_TRUE(helper->waitForOutput("ready", 20000));
        std::string folder = drives + "/M";
        ASSERT_TRUE(mountedAt(folder));
        std::ifstream alive(folder + "/alive.txt");
        std::string text;
        alive >> text;
        EXPECT_EQ(text, "alive");
        alive.close();

        kill(helper->pid, SIGKILL);
        helper->wait(10000);
        EXPECT_TRUE(waitFor([&] { return !mountedAt(folder); }, 15000)) << "auto-unmount";
        struct stat st;
        EXPECT_EQ(stat(folder.c_str(), &st), 0) << "the folder is a plain folder again";
        if (mountedAt(folder)) {
            umount2(folder.c_str(), MNT_DETACH);
        }
        removeTree(drives);
    }
}

// Nothing is mounted, so the test needs no FUSE. Malformed names count as nothing found and give
// 0, whereas AttachMountPoint refuses them with 87.
TEST(KitLifecycle, UnmountByMountPointFindsNothingWhereNothingIsMounted) {
    initializeKit();
    std::string drives = makeTempFolder("none");
    setenv("KX_DRIVES_DIR", drives.c_str(), 1);
    for (const char16_t* point : {u"K:", u"", u"7:", u"KK:"}) {
        EXPECT_EQ(CallbackFileSystem::UnmountByMountPoint(point, true), 0);
    }
    removeTree(drives);
}

TEST(KitInstall, InstallStatusAndIconsUseTheStateFolder) {
    std::string state = makeTempFolder("state");
    setenv("KX_KIT_DIR", (state + "/kit").c_str(), 1);
    bool installed = true;
    uint32_t high = 9, low = 9;
    CBServiceStatus status;
    CallbackFileSystem::GetModuleStatus(testProduct(), CBFS_MODULE_DRIVER, &installed, &high, &low,
                                        &status);
    EXPECT_FALSE(installed);
    EXPECT_EQ(high, 0u);

    bool reboot = true;
    std::u16string missing = u"/nonexistent/package.cab";
    EXPECT_EQ(codeOf([&] {
                  CallbackFileSystem::Install(missing.c_str(), testProduct(), u"", 1, 0x20002,
                                              &reboot);
              }),
              2);
    std::string package = state + "/package.cab";
    std::ofstream(package) << "package";
    std::u16string package16(package.begin(), package.end());
    CallbackFileSystem::Install(package16.c_str(), testProduct(), u"", 1, 0x20002, &reboot);
    EXPECT_FALSE(reboot);
    CallbackFileSystem::GetModuleStatus(testProduct(), CBFS_MODULE_DRIVER, &installed, &high, &low,
                                        &status);
    if (kxtest::fuseUnusableReason().empty()) {
        EXPECT_TRUE(installed);
        unsigned major = 0, minor = 0, patch = 0;
        sscanf(fuse_pkgversion(), "%u.%u.%u", &major, &minor, &patch);
        EXPECT_EQ(high, (major << 16) | minor);
        EXPECT_EQ(low, patch << 16);
        EXPECT_EQ(status.currentState, CBFS_SERVICE_RUNNING);
    }
    CallbackFileSystem::GetModuleStatus("otherproduct", CBFS_MODULE_DRIVER, &installed, &high,
                                        &low, &status);
    EXPECT_FALSE(installed) << "the record is per product";
    CallbackFileSystem::Uninstall(package16.c_str(), testProduct(), u"", &reboot);
    CallbackFileSystem::GetModuleStatus(testProduct(), CBFS_MODULE_DRIVER, &installed, &high, &low,
                                        &status);
    EXPECT_FALSE(installed);

    std::string icon = state + "/drive.ico";
    std::ofstream(icon) << "ICON";
    std::u16string icon16(icon.begin(), icon.end());
    EXPECT_TRUE(CallbackFileSystem::RegisterDriveIcon(icon16.c_str(), u"KX-FS-Icon", &reboot));
    std::ifstream copied(state + "/kit/icons/KX-FS-Icon");
    std::string copy;
    copied >> copy;
    EXPECT_EQ(copy, "ICON");
    for (const char16_t* bad : {u"../escape", u"", u"a/b", u".."}) {
        EXPECT_EQ(codeOf([&] { CallbackFileSystem::RegisterDriveIcon(icon16.c_str(), bad, &reboot); }),
                  87);
    }
    EXPECT_TRUE(CallbackFileSystem::UnregisterDriveIcon(u"KX-FS-Icon", &reboot));
    EXPECT_NE(access((state + "/kit/icons/KX-FS-Icon").c_str(), F_OK), 0);
    unsetenv("KX_KIT_DIR");
    removeTree(state);
}
