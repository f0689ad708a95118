// The record of set-aside entries (kit_aside.h): one small file per attached storage, rewritten
// whole through a temporary name, so that a process killed in the middle of a write leaves the
// record it had before. The paths are the drive's, in UTF-8, each ended by a NUL (a Linux name
// may hold a line feed, never a NUL).
#include "kit/kit_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kit/kit_system.h"
#include "platform/text.h"

namespace kit {

namespace {

// What /proc tells of a process: whether it runs (a zombie does not) and when it started. False
// when it cannot tell (no such pid is "ended"; a /proc that refuses to show it is not).
bool readProcess(pid_t pid, bool* runs, uint64_t* started) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ESRCH) {
            *runs = false;
            return true;
        }
        return false;
    }
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) {
        // Gone between the open and the read.
        *runs = false;
        return n == 0 || errno == ESRCH;
    }
    buf[n] = '\0';
    // The command name, in parentheses, may hold spaces and parentheses itself: the fields
    // after it begin after the last ')'. The state is the third field, the start time the 22nd.
    const char* close = strrchr(buf, ')');
    if (close == nullptr) {
        return false;
    }
    char state = 0;
    uint64_t start = 0;
    if (sscanf(close + 1,
               " %c %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s "
               "%" SCNu64,
               &state, &start) != 2) {
        return false;
    }
    *runs = state != 'Z' && state != 'X';
    *started = start;
    return true;
}

// A record's owner from its file name; false for any other name.
bool parseName(const std::string& name, char* letter, AsideOwner* owner, bool* temp) {
    std::string base = name;
    size_t suffix = strlen(kReplacingSuffix);
    *temp = base.size() > suffix && base.compare(base.size() - suffix, suffix, kReplacingSuffix) == 0;
    if (*temp) {
        base.resize(base.size() - suffix);
    }
    unsigned long long pid = 0, started = 0, serial = 0;
    char l = 0;
    int used = 0;
    if (sscanf(base.c_str(), "%c-%llu-%llu-%llu%n", &l, &pid, &started, &serial, &used) != 4 ||
        static_cast<size_t>(used) != base.size() || l < 'A' || l > 'Z' || pid == 0) {
        return false;
    }
    *letter = l;
    owner->pid = static_cast<pid_t>(pid);
    owner->started = started;
    owner->serial = serial;
    return true;
}

// True only when the owner's process has surely ended.
bool ownerEnded(const AsideOwner& owner) {
    bool runs = false;
    uint64_t started = 0;
    if (!readProcess(owner.pid, &runs, &started)) {
        return false;
    }
    return !runs || started != owner.started;
}

}  // namespace

bool pathAtOrBelow(const std::u16string& path, const std::u16string& top) {
    return path.size() >= top.size() && path.compare(0, top.size(), top) == 0 &&
           (path.size() == top.size() || path[top.size()] == u'\\');
}

AsideOwner nextAsideOwner() {
    static std::atomic<uint64_t> serials{0};
    AsideOwner owner;
    owner.pid = getpid();
    bool runs = true;
    readProcess(owner.pid, &runs, &owner.started);
    owner.serial = ++serials;
    return owner;
}

bool processStarted(pid_t pid, uint64_t* started) {
    bool runs = false;
    return readProcess(pid, &runs, started) && runs;
}

AsideJournal::AsideJournal(const AsideOwner& owner) : owner_(owner) {}

AsideJournal::~AsideJournal() = default;

std::string AsideJournal::fileName() const {
    return std::string(1, letter_) + "-" + std::to_string(owner_.pid) + "-" +
           std::to_string(owner_.started) + "-" + std::to_string(owner_.serial);
}

std::vector<std::u16string> AsideJournal::open(const std::string& product, char letter) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string earlier = letter_ != 0 && !entries_.empty() ? fileName() : "";
    product_ = product;
    letter_ = letter;
    folder_ = std::make_unique<StateFolder>(false, (product_ + ".aside").c_str());
    std::vector<std::string> taken;
    DIR* dir = folder_->error() == 0 ? opendir(folder_->path(".").c_str()) : nullptr;
    if (dir == nullptr) {
        // No record was ever written here (a folder that is not private is refused at the
        // first write, and said so then).
        folder_.reset();
    }
    while (dir != nullptr) {
        dirent* entry = readdir(dir);
        if (entry == nullptr) {
            closedir(dir);
            break;
        }
        std::string name = entry->d_name;
        char at = 0;
        AsideOwner owner;
        bool temp = false;
        if (!parseName(name, &at, &owner, &temp) || at != letter ||
            (owner.pid == owner_.pid && owner.started == owner_.started) || !ownerEnded(owner)) {
            continue;
        }
        if (temp) {
            // A write the process did not finish; its record is the file it was to replace.
            unlink(folder_->path(name).c_str());
            continue;
        }
        std::string data;
        int rc = readWholeFile(folder_->path(name), &data);
        if (rc != 0) {
            kitLog("cannot read the record of set-aside entries %s: %s", name.c_str(),
                   strerror(rc));
            continue;
        }
        for (size_t start = 0; start < data.size();) {
            size_t end = data.find('\0', start);
            if (end == std::string::npos) {
                end = data.size();
            }
            std::u16string path = utf8ToUtf16(data.substr(start, end - start));
            if (!path.empty() &&
                std::find(entries_.begin(), entries_.end(), path) == entries_.end()) {
                entries_.push_back(path);
            }
            start = end + 1;
        }
        taken.push_back(name);
    }
    if (!taken.empty() || (!earlier.empty() && earlier != fileName())) {
        writeLocked();
        if (!failing_ && folder_ != nullptr) {
            for (const std::string& name : taken) {
                unlink(folder_->path(name).c_str());
            }
            if (!earlier.empty() && earlier != fileName()) {
                unlink(folder_->path(earlier).c_str());
            }
        }
    }
    return entries_;
}

void AsideJournal::add(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (letter_ == 0) {
        return;
    }
    entries_.push_back(path);
    writeLocked();
}

void AsideJournal::renamed(const std::u16string& from, const std::u16string& to, bool aside) {
    std::lock_guard<std::mutex> lock(mutex_);
    bool changed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (*it == from && !aside) {
            it = entries_.erase(it);
            changed = true;
            continue;
        }
        if (pathAtOrBelow(*it, from)) {
            *it = to + it->substr(from.size());
            changed = true;
        }
        ++it;
    }
    if (changed) {
        writeLocked();
    }
}

void AsideJournal::removed(const std::u16string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t before = entries_.size();
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const std::u16string& e) { return pathAtOrBelow(e, path); }),
                   entries_.end());
    if (entries_.size() != before) {
        writeLocked();
    }
}

std::vector<std::u16string> AsideJournal::entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

void AsideJournal::writeLocked() {
    if (letter_ == 0) {
        return;
    }
    if (folder_ == nullptr) {
        if (entries_.empty()) {
            return;  // no record was written
        }
        folder_ = std::make_unique<StateFolder>(true, (product_ + ".aside").c_str());
    }
    int rc = folder_->error();
    std::string name = fileName();
    if (rc == 0 && entries_.empty()) {
        rc = unlink(folder_->path(name).c_str()) != 0 && errno != ENOENT ? errno : 0;
    } else if (rc == 0) {
        std::string data;
        for (const std::u16string& path : entries_) {
            data += utf16ToUtf8(path);
            data.push_back('\0');
        }
        rc = replaceFile(folder_->path(name), data);
    }
    if (folder_->error() != 0) {
        folder_.reset();  // tried again at the next write
    }
    if (rc != 0 && !failing_) {
        kitLog("cannot keep the record of set-aside entries in %s: %s", stateFolder().c_str(),
               strerror(rc));
    }
    failing_ = rc != 0;
}

}  // namespace kit
