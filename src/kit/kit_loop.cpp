// The worker loop: readers of /dev/fuse started as they are needed, and the supervisor that
// joins them, closes what is left open and raises the unmount event.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>

#include "kit/kit_storage_internal.h"
#include "kit/kit_system.h"

namespace kit {

namespace {

// A worker's request buffer, on a huge page where the system has them (null: libfuse allocates
// one, also freed with free()). The kernel copies a write's data into it page by page and pins
// each page first: in a stream of 1 MiB writes the pinning took a sixth of the kit's time on
// small pages and a third of that on a huge page. Every request fits: none is larger than a
// write of kMaxWrite bytes with its headers.
void* requestBuffer() {
    constexpr size_t kHugePage = 2 << 20;
    constexpr size_t kBytes = 2 * kMaxWrite;
    static_assert(kBytes % kHugePage == 0, "whole huge pages");
    void* mem = nullptr;
    if (posix_memalign(&mem, kHugePage, kBytes) != 0) {
        return nullptr;
    }
    madvise(mem, kBytes, MADV_HUGEPAGE);
    return mem;
}

}  // namespace

void Storage::spawnWorkerLocked() {
    if (spawnClosed_ || stopRequested_ || workers_.size() >= kMaxWorkers) {
        return;
    }
    ++idle_;
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        ++readers_;
    }
    workers_.emplace_back([this] { worker(); });
}

void Storage::worker() {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    // Both run also when the thread is cancelled in its read.
    struct BufferOwner {
        fuse_buf buf;
        BufferOwner() {
            memset(&buf, 0, sizeof buf);
            buf.mem = requestBuffer();
        }
        ~BufferOwner() { free(buf.mem); }
    } owner;
    struct ReaderExit {
        Storage* s;
        ~ReaderExit() {
            std::lock_guard<std::mutex> lock(s->readersMutex_);
            --s->readers_;
            s->readersCv_.notify_all();
        }
    } exitGuard{this};
    while (!stopRequested_) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        int res = fuse_session_receive_buf(se_, &owner.buf);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (res == -EINTR || res == -EAGAIN) {
            continue;
        }
        if (res <= 0) {
            // 0: the kernel ended the connection (unmounted or aborted); every reader sees it.
            break;
        }
        if (--idle_ == 0) {
            // Every worker is busy: one more reader, so that a slow request holds up nothing.
            std::lock_guard<std::mutex> lock(workersMutex_);
            spawnWorkerLocked();
        }
        fuse_session_process_buf(se_, &owner.buf);
        ++idle_;
    }
}

// The loop's last thread: waits until no reader is left, joins them, then ends the storage's
// open records and raises the unmount event.
void Storage::supervise() {
    {
        std::unique_lock<std::mutex> lock(readersMutex_);
        readersCv_.wait(lock, [&] { return readers_ == 0; });
    }
    std::vector<std::thread> readers;
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        spawnClosed_ = true;
        readers.swap(workers_);
    }
    for (std::thread& t : readers) {
        t.join();
    }
    if (!stopByUs_) {
        // Ended from outside: the host's teardown may come late (UnmountStorage closes the
        // device right after the loop otherwise).
        cutConnection();
    }
    if (!stopByUs_ && !detachedByUs_) {
        endedFromOutside_ = true;
    }
    loopEnded_ = true;
    closeLeftRecords();
    raiseUnmounted();
}

// With the loop gone, any request (a close's flush among them) of a process that still has a
// file or a working folder on the drive would wait until the host's teardown closes the device.
// The device's descriptor becomes /dev/null instead, which ends the kernel's connection at once
// (those requests fail) while the session keeps a descriptor to close later.
// A connection the kernel has ended already (the usual case: our own or someone's unmount) is
// left as it is: the device then reports an error, by which the session's teardown knows the
// mount is gone, where /dev/null would have it unmount a second time and print a failure.
void Storage::cutConnection() {
    pollfd device = {fuse_session_fd(se_), 0, 0};
    if (poll(&device, 1, 0) == 1 && (device.revents & POLLERR) != 0) {
        return;
    }
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) {
        return;
    }
    if (dup3(null, fuse_session_fd(se_), O_CLOEXEC) < 0) {
        kitLog("cannot end the connection: %s", strerror(errno));
    }
    close(null);
}

// Files still open when the loop ends (a forced unmount) get their close events before the
// unmount event, as every open gets one close; no request can reach them any more.
void Storage::closeLeftRecords() {
    std::vector<std::shared_ptr<OpenRecord>> left;
    {
        std::lock_guard<std::mutex> lock(tableMutex_);
        for (auto& entry : records_) {
            left.push_back(entry.second);
        }
    }
    for (auto& rec : left) {
        endRecord(rec.get());
    }
    // Files unlinked while open leave no hidden entry behind at the host.
    deleteDoomedLeft();
}

}  // namespace kit
