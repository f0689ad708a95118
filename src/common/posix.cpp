// The POSIX-style file functions over the platform layer. They keep no state and log nothing but
// an attribute change and a failed allocation, so any thread may call them at any time.
#include "common/posix.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <new>
#include <string_view>

#include "common/log.h"
#include "platform/kx_errno.h"
#include "platform/text.h"

namespace {

// applyHiddenSystem on the UTF-8 path itself: posix_chmod must touch the file it chmod'ed, and a
// round trip through UTF-16 would change a name that is not valid UTF-8.
void applyHiddenSystemAt(const char* path, bool hidden, bool system) {
    const int saved = errno;
    uint32_t old = 0;
    if (!kxGetFileAttributes(path, &old)) {
        errno = saved;
        return;
    }
    uint32_t wanted = old & ~static_cast<uint32_t>(KX_FILE_ATTRIBUTE_HIDDEN | KX_FILE_ATTRIBUTE_SYSTEM);
    if (hidden) {
        wanted |= KX_FILE_ATTRIBUTE_HIDDEN;
    }
    if (system) {
        wanted |= KX_FILE_ATTRIBUTE_SYSTEM;
    }
    if (wanted != old) {
        logMessage(LOG_WARN, "Setting file atributes: hidden = %d, system = %d (%X : %X)",
                   hidden ? 1 : 0, system ? 1 : 0, old, wanted);
        kxSetFileAttributes(path, wanted);
    }
    errno = saved;
}

// Bytes of the UTF-8 form of a UTF-16 text, lone surrogates counted as U+FFFD.
size_t utf8Size(std::u16string_view text) {
    size_t bytes = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

}  // namespace

int posix_open(const char* path, int flags, int mode) {
    // In open flags these two bits say which access was asked for, not hidden and system.
    return kxOpen(path, flags & ~(KX_O_WRITE_DATA | KX_O_APPEND_DATA), mode);
}

int posix_pread(int fd, void* buffer, size_t count, int32_t offset) {
    return kxPread(fd, buffer, count, static_cast<int64_t>(offset));
}

int posix_pwrite(int fd, const void* data, size_t count, int32_t offset) {
    return kxPwrite(fd, data, count, static_cast<int64_t>(offset));
}

int posix_ftruncate(int fd, int32_t size) { return kxFtruncate(fd, static_cast<int64_t>(size)); }

int posix_stat(const char* path, KXStat* st) {
    // One look at the file for both: a getattr is on the path of every request.
    uint32_t attributes = 0;
    int rc = kxStatWithAttributes(path, st, &attributes);
    if (rc != 0) {
        return rc;
    }
    if (attributes & KX_FILE_ATTRIBUTE_HIDDEN) {
        st->mode |= KX_S_HIDDEN;
    }
    if (attributes & KX_FILE_ATTRIBUTE_SYSTEM) {
        st->mode |= KX_S_SYSTEM;
    }
    // A read-only folder keeps its write bits on disk (creating in it must still work, as on
    // Windows); the record shows the attribute as the runtime would, without write bits.
    if ((st->mode & KX_S_IFDIR) != 0 && (attributes & KX_FILE_ATTRIBUTE_READONLY) != 0) {
        const uint16_t writeBits = KX_S_IWRITE | (KX_S_IWRITE >> 3) | (KX_S_IWRITE >> 6);
        st->mode &= static_cast<uint16_t>(~writeBits);
    }
    return 0;
}

int posix_chmod(const char* path, int mode) {
    const bool hidden = (mode & KX_S_HIDDEN) != 0;
    const bool system = (mode & KX_S_SYSTEM) != 0;
    int rc = kxChmod(path, mode & ~(KX_S_HIDDEN | KX_S_SYSTEM));
    if (rc == 0) {
        applyHiddenSystemAt(path, hidden, system);
    }
    return rc;
}

int posix_mkdir(const char* path) { return kxMkdir(path); }

int posix_rmdir(const char* path) { return kxRmdir(path); }

int posix_unlink(const char* path) { return kxUnlink(path); }

int posix_rename(const char* oldPath, const char* newPath) { return kxRename(oldPath, newPath); }

int posix_utime(const char*, const void*) { return 0; }

void applyHiddenSystem(const char16_t* path, bool hidden, bool system) {
    if (path == nullptr) {
        return;
    }
    applyHiddenSystemAt(utf16ToUtf8(path).c_str(), hidden, system);
}

int wideToUtf8(const char16_t* text, std::string& out) {
    std::u16string_view wide = text != nullptr ? std::u16string_view(text) : std::u16string_view();
    try {
        out = utf16ToUtf8(wide);
    } catch (const std::bad_alloc&) {
        // The size is only worked out for the message, so a conversion that succeeds pays nothing.
        const size_t needed = utf8Size(wide) + 1;
        logMessage(LOG_ERR, "malloc(%d) Failed",
                   needed > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(needed));
        return KX_ENOMEM;
    }
    return 0;
}

void traceOp(const char* name, const char* first, const char* second) {
    if (name == nullptr) {
        name = "";
    }
    // snprintf cuts a longer line after 255 bytes and always terminates it.
    char line[256];
    if (first != nullptr && second != nullptr) {
        snprintf(line, sizeof(line), "%s(%s, %s)", name, first, second);
    } else if (first != nullptr) {
        snprintf(line, sizeof(line), "%s(%s)", name, first);
    } else if (second != nullptr) {
        snprintf(line, sizeof(line), "%s(%s)", name, second);
    } else {
        snprintf(line, sizeof(line), "%s()", name);
    }
    logMessage(LOG_TRACE, "%s", line);
}
