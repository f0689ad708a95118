// The ways a folder the system keeps private to the user can be something else, for the tests of
// every such folder (pipes, drives, kit state). Each case makes the thing at a path; `own` is a
// private folder of the user's, the target a planted link leads to. Header-only so that every
// test folder can use it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

struct NotPrivateFolder {
    const char* name;
    std::function<bool(const std::string& path, const std::string& own)> make;
    bool notAFolder;  // refused as something other than a folder (a link or a file)
};

inline std::vector<NotPrivateFolder> notPrivateFolders() {
    auto withMode = [](mode_t mode) {
        return [mode](const std::string& path, const std::string&) {
            return mkdir(path.c_str(), 0700) == 0 && chmod(path.c_str(), mode) == 0;
        };
    };
    std::vector<NotPrivateFolder> cases = {
        {"a link to a private folder",
         [](const std::string& path, const std::string& own) {
             return symlink(own.c_str(), path.c_str()) == 0;
         },
         true},
        {"a dangling link",
         [](const std::string& path, const std::string&) {
             return symlink("/nonexistent", path.c_str()) == 0;
         },
         true},
        {"a folder of mode 0755", withMode(0755), false},
        {"a folder of mode 0770", withMode(0770), false},
        {"a folder of mode 0703", withMode(0703), false},
        {"a file",
         [](const std::string& path, const std::string&) {
             return static_cast<bool>(std::ofstream(path) << "x");
         },
         true},
    };
    if (geteuid() == 0) {
        cases.push_back({"a folder of another user",
                         [](const std::string& path, const std::string&) {
                             return mkdir(path.c_str(), 0700) == 0 &&
                                    chown(path.c_str(), 65534, 65534) == 0;
                         },
                         false});
    }
    return cases;
}
