// Notices: NotifyDirectoryChange queued to the notice thread, which drops the kernel's cached
// entries outside any request.
#include <chrono>

#include "kit/kit_storage_internal.h"

namespace kit {

bool Storage::notify(const char16_t* path, uint32_t action, bool wait) {
    if (path == nullptr || path[0] != u'\\' || action < CBFS_ACTION_ADDED ||
        action > CBFS_ACTION_LOCAL_COPY) {
        return false;
    }
    leftoverNotice(path);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!loopStarted_) {
            return true;  // nothing of the drive is cached while it is not mounted
        }
    }
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lock(noticeMutex_);
        if (noticeStop_) {
            return true;
        }
        seq = ++noticeQueued_;
        notices_.push_back(Notice{path, action, seq});
    }
    noticeCv_.notify_all();
    if (wait) {
        std::unique_lock<std::mutex> lock(noticeMutex_);
        noticeCv_.wait_for(lock, std::chrono::seconds(10),
                           [&] { return noticeDone_ >= seq || noticeStop_; });
    }
    return true;
}

void Storage::noticeLoop() {
    std::unique_lock<std::mutex> lock(noticeMutex_);
    for (;;) {
        noticeCv_.wait(lock, [&] { return noticeStop_ || !notices_.empty(); });
        if (noticeStop_) {
            notices_.clear();
            noticeCv_.notify_all();
            return;
        }
        Notice notice = std::move(notices_.front());
        notices_.pop_front();
        lock.unlock();
        processNotice(notice);
        lock.lock();
        noticeDone_ = notice.seq;
        noticeCv_.notify_all();
    }
}

// Drops the kernel's entry for the name in its parent (present or cached as missing) and the
// node's attributes and data. Runs outside any request: an invalidation from inside a request
// on the same node can deadlock.
void Storage::processNotice(const Notice& notice) {
    std::vector<std::string> parts;
    std::u16string piece;
    for (size_t i = 1; i <= notice.path.size(); ++i) {
        if (i == notice.path.size() || notice.path[i] == u'\\') {
            if (!piece.empty()) {
                parts.push_back(utf16ToUtf8(piece));
            }
            piece.clear();
        } else {
            piece += notice.path[i];
        }
    }
    if (parts.empty()) {
        fuse_lowlevel_notify_inval_inode(se_, FUSE_ROOT_ID, 0, 0);
        return;
    }
    fuse_ino_t parent = FUSE_ROOT_ID;
    fuse_ino_t node = 0;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        for (size_t i = 0; i + 1 < parts.size(); ++i) {
            auto it = names_.find({parent, parts[i]});
            if (it == names_.end()) {
                return;  // the kernel holds nothing below a folder it never looked up
            }
            parent = it->second;
        }
        auto it = names_.find({parent, parts.back()});
        if (it != names_.end()) {
            node = it->second;
            nodes_[node].stampValid = false;
        }
    }
    const std::string& name = parts.back();
    fuse_lowlevel_notify_inval_entry(se_, parent, name.c_str(), name.size());
    if (node != 0) {
        fuse_lowlevel_notify_inval_inode(se_, node, 0, 0);
    }
    fuse_lowlevel_notify_inval_inode(se_, parent, -1, 0);
}

}  // namespace kit
