// A private temp folder for one test, under $KX_TEST_TMP (a real disk with user xattrs) or /tmp,
// removed with everything in it when the test ends. Header-only so that every test folder can
// use it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <filesystem>

class KxTestTmp {
public:
    // For a test that hands files or sockets to another user: the checkout (and $KX_TEST_TMP in
    // it) may lie below a folder other users cannot enter, so the folder is made below the
    // deepest ancestor every user can search instead. The folder itself is still the owner's
    // only (0700) until the test opens it.
    enum Reach { OwnerOnly, OtherUsers };

    explicit KxTestTmp(Reach reach = OwnerOnly) {
        const char* base = getenv("KX_TEST_TMP");
        std::string root = std::filesystem::absolute(base != nullptr && *base != '\0' ? base : "/tmp");
        std::filesystem::create_directories(root);
        if (reach == OtherUsers) {
            root = searchableByOthers(root);
        }
        std::string pattern = root + "/kx-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp under " << root << " failed";
        }
        path_ = pattern;
    }
    ~KxTestTmp() {
        std::error_code ec;
        // Read-only files and folders must not keep the tree alive.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add |
                                             std::filesystem::perm_options::nofollow,
                                         ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    KxTestTmp(const KxTestTmp&) = delete;
    KxTestTmp& operator=(const KxTestTmp&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

    // Writes a file with the given content and returns its path.
    std::string file(const std::string& name, const std::string& content = "") const {
        std::string p = *this / name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string folder(const std::string& name) const {
        std::string p = *this / name;
        std::filesystem::create_directories(p);
        return p;
    }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    // The deepest of `folder` and its ancestors that others may search all the way down to;
    // /tmp when that is only the root.
    static std::string searchableByOthers(const std::string& folder) {
        std::filesystem::path reached = "/";
        for (const auto& part : std::filesystem::path(folder).relative_path()) {
            std::filesystem::path next = reached / part;
            struct stat st;
            if (stat(next.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) {
                break;
            }
            reached = next;
        }
        return reached == "/" ? std::string("/tmp") : reached.string();
    }

    std::string path_;
};
