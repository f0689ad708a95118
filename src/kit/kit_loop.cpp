// The worker loop: the workers that read and serve the requests of /dev/fuse, handing the reading
// on when a request runs long, and the supervisor that joins them, closes what is left open and
// raises the unmount event.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <system_error>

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

// A request runs longer than this before the standby takes over reading from its holder.
constexpr std::chrono::microseconds kHandOffAfter(1000);
constexpr int64_t kHandOffAfterNs =
    std::chrono::duration_cast<std::chrono::nanoseconds>(kHandOffAfter).count();

int64_t steadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::chrono::steady_clock::time_point steadyAt(int64_t ns) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(ns)));
}

// Requests nobody waits for: the kernel sends them on its own (forgets, interrupts) or after the
// caller has gone on (the release of a closed file). A sequential client leaves them queued
// behind its next request, so they say nothing of parallel callers.
bool unwaited(uint32_t opcode) {
    return opcode == FUSE_FORGET || opcode == FUSE_BATCH_FORGET || opcode == FUSE_INTERRUPT ||
           opcode == FUSE_RELEASE || opcode == FUSE_RELEASEDIR;
}

// The requests that hold namespace_ exclusively (see kit_storage.h).
bool changesNamespace(uint32_t opcode) {
    return opcode == FUSE_CREATE || opcode == FUSE_MKDIR || opcode == FUSE_UNLINK ||
           opcode == FUSE_RMDIR || opcode == FUSE_RENAME || opcode == FUSE_RENAME2;
}

}  // namespace

// The hand-off. The kernel gives each request to the reader of /dev/fuse that has waited
// longest, so a pool of readers serves a sequential client's requests round-robin on cold
// threads, often on another CPU, each a full wake-up. Instead one worker, the holder, reads:
// the thread that has just answered a request reads the next one. A request must still never
// hold up the others (a host call may wait minutes), so a second worker, the standby, watches:
// once the holder's request has run for kHandOffAfter, the standby takes over reading and calls
// an idle worker (the latest idle first, else a new one, up to kMaxWorkers) as the next
// standby; the former holder, its request done, becomes the standby or goes idle. The standby
// wakes at most once per kHandOffAfter while requests come, and sleeps without a time-out once
// a whole period passed without one (the holder's next request wakes it): an idle drive has no
// periodic wake-ups.
//
// Parallel callers: while several callers wait for requests, one reader serves them one at a
// time, so more read beside it. A request counts when its caller waits for it and it leaves the
// namespace as it is, and callers are parallel while such requests come from more than one
// calling thread within kHandOffAfter: a sequential client leaves forgets and releases queued
// behind its next request, and one caller's large direct read or readahead comes as several
// requests at once, which one reader serves fastest in their order. The standby, at its
// wake-ups, takes over at once (without waiting for the request to run long) when the holder
// serves such a request, callers are parallel and the device has more queued; the former holder
// then reads on beside the new one as an extra reader for as long as callers are parallel
// (waiting in its read costs nothing while none comes). Requests that change the namespace hold
// namespace_ exclusively and run one at a time whoever reads them; while they come, extra
// readers only queue up on it and cost wake-ups, so none is added.
//
// Roles change under workersMutex_ only, except the one step the holder takes on its own:
// busySince_ from its start time to 0 at its request's end. The standby's takeover sets it from
// that same time to 0, so exactly one of the two wins; the holder never loses reading while it
// is in its read.

// The new worker takes the role that is vacant: the holder's at the attach, else the standby's.
Storage::LoopWorker* Storage::spawnWorkerLocked() {
    if (spawnClosed_ || stopRequested_ || readingEnded_ || workers_.size() >= kMaxWorkers) {
        return nullptr;
    }
    auto w = std::make_unique<LoopWorker>();
    LoopWorker* started = w.get();
    if (holder_ == nullptr) {
        w->role = LoopWorker::kHolder;
    } else if (standby_ == nullptr) {
        w->role = LoopWorker::kStandby;
    }
    {
        std::lock_guard<std::mutex> lock(readersMutex_);
        ++readers_;
    }
    try {
        // The worker takes workersMutex_ before it looks at its role.
        w->thread = std::thread([this, started] { worker(started); });
    } catch (const std::system_error& e) {
        // Out of threads: the workers there are go on.
        kitLog("cannot start a worker: %s", e.what());
        std::lock_guard<std::mutex> lock(readersMutex_);
        --readers_;
        readersCv_.notify_all();
        return nullptr;
    }
    if (w->role == LoopWorker::kHolder) {
        holder_ = started;
    } else if (w->role == LoopWorker::kStandby) {
        standby_ = started;
    }
    workers_.push_back(std::move(w));
    return started;
}

// The standby's role is vacant: the latest idle worker takes it, else a new one.
void Storage::callStandbyLocked() {
    if (standby_ != nullptr || loopEndingLocked()) {
        return;
    }
    if (idleWorkers_.empty()) {
        spawnWorkerLocked();
        return;
    }
    LoopWorker* w = idleWorkers_.back();
    idleWorkers_.pop_back();
    w->role = LoopWorker::kStandby;
    standby_ = w;
    w->cv.notify_one();
}

bool Storage::loopEndingLocked() const {
    return stopRequested_ || readingEnded_;
}

void Storage::wakeStandby() {
    std::lock_guard<std::mutex> lock(workersMutex_);
    if (standby_ != nullptr) {
        standby_->cv.notify_one();
    }
}

// The connection's end (0: unmounted or aborted) or an error of the device: no worker reads
// again; those in a request leave when it is done.
void Storage::endReading() {
    std::lock_guard<std::mutex> lock(workersMutex_);
    readingEnded_ = true;
    for (auto& w : workers_) {
        w->cv.notify_all();
    }
}

void Storage::worker(LoopWorker* me) {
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
    std::unique_lock<std::mutex> lock(workersMutex_);
    while (!loopEndingLocked()) {
        switch (me->role) {
            case LoopWorker::kHolder: {
                lock.unlock();
                bool joinable = false;
                if (!serve(&owner.buf, &joinable)) {
                    endReading();
                    return;
                }
                // The standby took over while the request ran (or the loop ends).
                const bool extra = othersWaiting(joinable);
                lock.lock();
                if (holder_ == me) {
                    holder_ = nullptr;
                }
                if (extra) {
                    me->role = LoopWorker::kExtra;
                } else {
                    leaveReadingLocked(me);
                }
                break;
            }
            case LoopWorker::kExtra:
                lock.unlock();
                if (!serveExtra(&owner.buf)) {
                    endReading();
                    return;
                }
                lock.lock();
                leaveReadingLocked(me);
                break;
            case LoopWorker::kStandby:
                standBy(lock, me);
                break;
            case LoopWorker::kIdle:
                idleWorkers_.push_back(me);
                me->cv.wait(lock,
                            [&] { return me->role != LoopWorker::kIdle || loopEndingLocked(); });
                break;
        }
    }
}

// A worker that has stopped reading becomes the standby if there is none, else idle.
void Storage::leaveReadingLocked(LoopWorker* me) {
    if (standby_ == nullptr) {
        me->role = LoopWorker::kStandby;
        standby_ = me;
    } else {
        me->role = LoopWorker::kIdle;
    }
}

// Whether a second reader can serve the request in the buffer beside others: one its caller
// waits for and that leaves the namespace as it is. Notes the time of one that changes it.
bool Storage::noteRequest(const fuse_buf* buf, int64_t start) {
    // A write large enough to stay in libfuse's pipe: its header is not in the buffer.
    if ((buf->flags & FUSE_BUF_IS_FD) != 0 || buf->size < sizeof(fuse_in_header)) {
        return false;
    }
    const char* header = static_cast<const char*>(buf->mem);
    uint32_t opcode;
    memcpy(&opcode, header + offsetof(fuse_in_header, opcode), sizeof opcode);
    if (changesNamespace(opcode)) {
        lastNamespaceChange_.store(start, std::memory_order_relaxed);
        return false;
    }
    if (unwaited(opcode)) {
        return false;
    }
    // The kernel names the calling thread.
    uint32_t caller;
    memcpy(&caller, header + offsetof(fuse_in_header, pid), sizeof caller);
    if (lastCaller_.load(std::memory_order_relaxed) != caller) {
        lastCaller_.store(caller, std::memory_order_relaxed);
        lastCallerChange_.store(start, std::memory_order_relaxed);
    }
    return true;
}

// After such a request (servedJoinable): callers are parallel and the device has more queued.
bool Storage::othersWaiting(bool servedJoinable) const {
    if (!servedJoinable || !parallelCallers()) {
        return false;
    }
    pollfd device = {fuse_session_fd(se_), POLLIN, 0};
    return poll(&device, 1, 0) == 1 && (device.revents & POLLIN) != 0;
}

// Requests of more than one caller came within the last kHandOffAfter, and no namespace change.
bool Storage::parallelCallers() const {
    const int64_t now = steadyNs();
    return now - lastCallerChange_.load(std::memory_order_relaxed) < kHandOffAfterNs &&
           now - lastNamespaceChange_.load(std::memory_order_relaxed) >= kHandOffAfterNs;
}

// Reads the next request, with cancellation enabled only in the read.
Storage::Received Storage::receive(fuse_buf* buf) {
    while (!stopRequested_) {
        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        int res = fuse_session_receive_buf(se_, buf);
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (res == -EINTR || res == -EAGAIN) {
            continue;
        }
        return res > 0 ? kRequest : kEnded;
    }
    return kStopped;
}

// The holder's loop: reads and serves requests until the standby has taken over (true; joinable
// tells whether its last request was one a second reader can serve beside others) or the device
// reports its end or an error (false).
bool Storage::serve(fuse_buf* buf, bool* joinable) {
    for (;;) {
        const Received got = receive(buf);
        if (got != kRequest) {
            return got == kStopped;
        }
        int64_t start = steadyNs();
        *joinable = noteRequest(buf, start);
        busyJoinable_.store(*joinable);
        busySince_.store(start);
        lastStart_.store(start, std::memory_order_relaxed);
        if (standbyAsleep_.load()) {
            wakeStandby();
        }
        fuse_session_process_buf(se_, buf);
        if (!busySince_.compare_exchange_strong(start, 0)) {
            return true;
        }
    }
}

// An extra reader's loop: reads and serves requests as long as callers are parallel (true), or
// until the device reports its end or an error (false). It needs no standby: the holder
// reads beside it.
bool Storage::serveExtra(fuse_buf* buf) {
    for (;;) {
        const Received got = receive(buf);
        if (got != kRequest) {
            return got == kStopped;
        }
        noteRequest(buf, steadyNs());
        fuse_session_process_buf(se_, buf);
        if (!parallelCallers()) {
            return true;
        }
    }
}

// The standby's watch, under workersMutex_; returns when it has become the holder or its role
// or the loop ended.
void Storage::standBy(std::unique_lock<std::mutex>& lock, LoopWorker* me) {
    int64_t seen = lastStart_.load(std::memory_order_relaxed);
    while (me->role == LoopWorker::kStandby && !loopEndingLocked()) {
        int64_t since = busySince_.load();
        if (since != 0) {
            const int64_t due = since + kHandOffAfterNs;
            // Others queued behind a request a second reader could serve beside it: parallel
            // callers, for whom the request need not run long first.
            const bool takeOver = steadyNs() >= due || othersWaiting(busyJoinable_.load());
            if (!takeOver) {
                me->cv.wait_until(lock, steadyAt(due));
            } else if (busySince_.compare_exchange_strong(since, 0)) {
                // The former holder finds out at its request's end.
                holder_ = me;
                me->role = LoopWorker::kHolder;
                standby_ = nullptr;
                callStandbyLocked();
            }
            continue;
        }
        const int64_t last = lastStart_.load(std::memory_order_relaxed);
        if (last != seen) {
            seen = last;
            me->cv.wait_for(lock, kHandOffAfter);
            continue;
        }
        standbyAsleep_.store(true);
        // The holder sets busySince_ before it looks at standbyAsleep_: either it sees the
        // standby asleep and wakes it, or the standby sees its request here.
        if (busySince_.load() == 0) {
            me->cv.wait(lock);
        }
        standbyAsleep_.store(false);
    }
}

// The loop's last thread: waits until no reader is left, joins them, then ends the storage's
// open records and raises the unmount event.
void Storage::supervise() {
    {
        std::unique_lock<std::mutex> lock(readersMutex_);
        readersCv_.wait(lock, [&] { return readers_ == 0; });
    }
    std::vector<std::unique_ptr<LoopWorker>> readers;
    {
        std::lock_guard<std::mutex> lock(workersMutex_);
        spawnClosed_ = true;
        readers.swap(workers_);
        holder_ = nullptr;
        standby_ = nullptr;
        idleWorkers_.clear();
    }
    for (auto& w : readers) {
        w->thread.join();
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
    stopLeftovers();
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
