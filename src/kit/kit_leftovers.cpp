// Entries that a process which ended (killed, crashed) had set aside at the host and not yet
// removed: the storage attached next at its drive letter takes them over from its record
// (kit_aside.h) and removes them through the delete sequence, as the unlink that made them would
// have at its last close, so the host removes whatever it keeps of them (a copy elsewhere too).
//
// The host may not have their folders yet at the attach (its folders can arrive after the mount),
// so an entry whose folder is missing waits for a notice of the host about that folder or one
// above it, and is tried again then. One thread does it, outside any request; it ends once
// nothing waits, or with the loop.
#include <cerrno>

#include "kit/kit_convert.h"
#include "kit/kit_storage_internal.h"

namespace kit {

namespace {

// The notice's path is the entry's path, one of its folders, or lies below its folder.
bool concerns(const std::u16string& notice, const std::u16string& entry) {
    return notice == u"\\" || pathAtOrBelow(entry, notice) || pathAtOrBelow(notice, entry);
}

}  // namespace

void Storage::startLeftovers(std::vector<std::u16string> paths) {
    if (paths.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(leftoverMutex_);
        leftovers_ = std::move(paths);
        leftoverStop_ = false;
    }
    leftoversWaiting_ = true;
    leftoverThread_ = std::thread([this] { removeLeftovers(); });
}

void Storage::removeLeftovers() {
    std::unique_lock<std::mutex> lock(leftoverMutex_);
    while (!leftoverStop_ && !leftovers_.empty()) {
        std::vector<std::u16string> round = leftovers_;
        // Counted before the round: a notice that arrives while an entry is being tried brings
        // another round.
        uint64_t seen = leftoverNotices_;
        lock.unlock();
        std::vector<std::u16string> waiting;
        for (const std::u16string& path : round) {
            if (stopRequested_) {
                break;
            }
            if (removeLeftover(path)) {
                waiting.push_back(path);
            }
        }
        lock.lock();
        leftovers_ = std::move(waiting);
        leftoversWaiting_ = !leftovers_.empty();
        leftoverCv_.wait(lock, [&] {
            return leftoverStop_ || leftovers_.empty() || leftoverNotices_ != seen;
        });
    }
    leftoversWaiting_ = false;
}

bool Storage::removeLeftover(const std::u16string& path) {
    const std::string text = utf16ToUtf8(path);
    // Exclusive, as for every delete: no request meets the entry half removed, and no rename
    // moves its folder meanwhile.
    std::unique_lock<std::shared_mutex> names(namespace_);
    // The folder first: an entry missing from a folder that is there is removed already, while
    // a missing folder may still come.
    size_t slash = path.rfind(u'\\');
    std::u16string folder = slash == 0 ? std::u16string(u"\\") : path.substr(0, slash);
    EntryInfo info;
    int code = getInfo(folder, &info);
    if (code == 0 && info.exists) {
        code = getInfo(path, &info);
        if (isNotFound(code) || (code == 0 && !info.exists)) {
            aside_.removed(path);
            return false;
        }
    } else if (code == 0 || isNotFound(code)) {
        return true;
    }
    if (code != 0) {
        kitLog("removing %s, set aside by a process that ended, failed with %d", text.c_str(),
               code);
        return false;
    }
    bool directory = (info.attributes & KIT_ATTR_DIRECTORY) != 0;
    // A file's delete was decided when it was set aside, as at a last close; a folder's
    // emptiness is asked again.
    int rc = deleteAt(path, directory, !directory);
    if (rc == ENOTEMPTY) {
        // A replaced folder that holds entries: they are data nobody deleted, left where they
        // are for the user to look at (the record keeps the folder, so this is said again).
        kitWarn("%s, set aside by a process that ended, still holds entries: left in place",
                text.c_str());
        return false;
    }
    if (rc != 0) {
        kitLog("removing %s, set aside by a process that ended, failed (errno %d)", text.c_str(),
               rc);
        return false;
    }
    aside_.removed(path);
    kitLog("removed %s, set aside by a process that ended", text.c_str());
    return false;
}

void Storage::leftoverNotice(const std::u16string& path) {
    if (!leftoversWaiting_) {
        return;
    }
    std::lock_guard<std::mutex> lock(leftoverMutex_);
    for (const std::u16string& entry : leftovers_) {
        if (concerns(path, entry)) {
            ++leftoverNotices_;
            leftoverCv_.notify_all();
            return;
        }
    }
}

void Storage::stopLeftovers() {
    {
        std::lock_guard<std::mutex> lock(leftoverMutex_);
        leftoverStop_ = true;
    }
    leftoverCv_.notify_all();
    if (leftoverThread_.joinable()) {
        leftoverThread_.join();
    }
}

}  // namespace kit
