/*
 * Translates single values between Windows and POSIX forms: paths, access masks, attributes,
 * times, error codes. The functions keep no state, so they need no call order. Paths pass through
 * toUtf8Path, on which splitStreamName relies for conversion and for refusing a stray ':'.
 * createOpenFlags and openEventFlags both start from accessToOpenFlags, and statToFileInformation
 * combines the time and mode conversions. Path and stream conversions report failure by a returned
 * code with their text outputs emptied, never by letting std::bad_alloc out.
 */
#include "host/host_convert.h"

#include <new>

#include "platform/kx_errno.h"
#include "platform/text.h"

namespace {

// Counts null as empty, which matches the callers' substitution of u"" for a null pointer.
size_t length16(const char16_t* text) {
    size_t n = 0;
    if (text != nullptr) {
        while (text[n] != 0) {
            ++n;
        }
    }
    return n;
}

bool hasColon(std::u16string_view text) {
    return text.find(u':') != std::u16string_view::npos;
}

}  // namespace

uint32_t toUtf8Path(const char16_t* prefix, const char16_t* name, std::string* out) {
    out->clear();
    std::u16string_view head(prefix != nullptr ? prefix : u"", length16(prefix));
    std::u16string_view tail(name != nullptr ? name : u"", length16(name));
    if (hasColon(head) || hasColon(tail)) {
        return HOST_ERROR_INVALID_NAME;
    }
    try {
        std::string path = utf16ToUtf8(head);
        // A prefix that ends with '\' already supplies the separator, which the loop below turns
        // into '/': "\dir\" and "a.txt" give "/dir/a.txt", as "\dir" does.
        if (!head.empty() && head.back() != u'\\') {
            path += '/';
        }
        path += utf16ToUtf8(tail);
        // Replacing single bytes is sound in UTF-8, since every byte of a multi-byte character is
        // 0x80 or above and cannot equal '\'.
        for (char& c : path) {
            if (c == '\\') {
                c = '/';
            }
        }
        *out = std::move(path);
    } catch (const std::bad_alloc&) {
        out->clear();
        return KX_ENOMEM;
    }
    return 0;
}

uint32_t splitStreamName(const char16_t* path, std::string* file, std::string* stream,
                         bool* hasStream) {
    file->clear();
    stream->clear();
    *hasStream = false;
    std::u16string_view whole(path != nullptr ? path : u"", length16(path));
    size_t colon = whole.find(u':');
    if (colon == std::u16string_view::npos) {
        return toUtf8Path(nullptr, path, file);
    }
    std::u16string_view rest = whole.substr(colon + 1);
    // "a.txt:" ends here with 123, before anything is converted.
    if (rest.empty()) {
        return HOST_ERROR_INVALID_NAME;
    }
    uint32_t code = 0;
    try {
        // toUtf8Path reads up to a terminating zero, so the part before the colon needs its own
        // terminated copy; a pointer into the original would run on into the ':' and be refused.
        std::u16string part(whole.substr(0, colon));
        std::u16string name(rest);
        code = toUtf8Path(nullptr, part.c_str(), file);
        if (code == 0) {
            code = toUtf8Path(nullptr, name.c_str(), stream);
        }
    } catch (const std::bad_alloc&) {
        code = KX_ENOMEM;
    }
    // The file part may already be converted when the stream name fails, as with "a:b:c", so both
    // are emptied here.
    if (code != 0) {
        file->clear();
        stream->clear();
        return code;
    }
    *hasStream = true;
    return 0;
}

int32_t accessToOpenFlags(uint32_t desiredAccess) {
    // All bits must be present, because the generic read and write masks share 0x120000 and a test
    // for any bit would take one for the other. A mask of just 0x2 therefore yields KX_O_RDONLY.
    auto all = [desiredAccess](uint32_t bits) { return (desiredAccess & bits) == bits; };
    if (all(HOST_FILE_GENERIC_READ_WRITE)) {
        return KX_O_RDWR;
    }
    if (!all(HOST_FILE_GENERIC_READ) && all(HOST_FILE_GENERIC_WRITE)) {
        return KX_O_WRONLY;
    }
    return KX_O_RDONLY;
}

int32_t createOpenFlags(uint32_t desiredAccess, uint32_t attributesAndFlags) {
    int32_t flags = accessToOpenFlags(desiredAccess);
    // 0x4 is also part of HOST_FILE_GENERIC_WRITE (0x120116), so a full generic write mask sets
    // append as well.
    if (desiredAccess & HOST_FILE_APPEND_DATA) {
        flags |= KX_O_APPEND;
    }
    if (attributesAndFlags & HOST_FILE_ATTRIBUTE_TEMPORARY) {
        flags |= KX_O_TEMPORARY;
    }
    if (attributesAndFlags & HOST_FILE_FLAG_RANDOM_ACCESS) {
        flags |= KX_O_RANDOM;
    }
    if (attributesAndFlags & HOST_FILE_FLAG_SEQUENTIAL_SCAN) {
        flags |= KX_O_SEQUENTIAL;
    }
    return flags | KX_O_CREAT | KX_O_BINARY;
}

int32_t openEventFlags(uint32_t desiredAccess) {
    int32_t flags = accessToOpenFlags(desiredAccess);
    // Reports the single right even where accessToOpenFlags answers read only because the mask
    // lacks the rest of the generic write bits.
    if (desiredAccess & HOST_FILE_WRITE_DATA) {
        flags |= KX_O_WRITE_DATA;
    }
    if (desiredAccess & HOST_FILE_APPEND_DATA) {
        flags |= KX_O_APPEND_DATA | KX_O_APPEND;
    }
    return flags;
}

uint16_t createMode(uint32_t attributes) {
    uint16_t mode = KX_S_IREAD;
    if (!(attributes & KX_FILE_ATTRIBUTE_READONLY)) {
        mode |= KX_S_IWRITE;
    }
    if (attributes & KX_FILE_ATTRIBUTE_HIDDEN) {
        mode |= KX_S_HIDDEN;
    }
    if (attributes & KX_FILE_ATTRIBUTE_SYSTEM) {
        mode |= KX_S_SYSTEM;
    }
    return mode;
}

uint16_t attributesToMode(uint32_t attributes) {
    uint16_t mode = createMode(attributes);
    if (attributes & KX_FILE_ATTRIBUTE_DIRECTORY) {
        mode |= KX_S_IFDIR;
    }
    if (attributes & KX_FILE_ATTRIBUTE_NORMAL) {
        mode |= KX_S_IFREG;
    }
    return mode;
}

uint32_t modeToAttributes(uint16_t mode) {
    uint32_t attributes = 0;
    if (mode & KX_S_IFDIR) {
        attributes |= KX_FILE_ATTRIBUTE_DIRECTORY;
    }
    // Read-only means readable without the write bit, the mode createMode builds for that
    // attribute. A mode with neither bit is not reported as read-only.
    if ((mode & (KX_S_IREAD | KX_S_IWRITE)) == KX_S_IREAD) {
        attributes |= KX_FILE_ATTRIBUTE_READONLY;
    }
    if (mode & KX_S_SYSTEM) {
        attributes |= KX_FILE_ATTRIBUTE_SYSTEM;
    }
    if (mode & KX_S_HIDDEN) {
        attributes |= KX_FILE_ATTRIBUTE_HIDDEN;
    }
    // The normal attribute stands only alone, when no other was set.
    return attributes != 0 ? attributes : KX_FILE_ATTRIBUTE_NORMAL;
}

uint64_t unixToFileTime(int64_t seconds) {
    // Seconds past 2147483647 wrap to negative: 2147483648 becomes -2147483648, a time in 1901.
    // Widening to 64 bits keeps the product below from overflowing, and the sum stays positive
    // even at that lowest value.
    int64_t low = static_cast<int32_t>(static_cast<uint32_t>(seconds));
    return static_cast<uint64_t>(low * 10000000 + static_cast<int64_t>(kUnixEpochFileTime));
}

int64_t fileTimeToUnix(uint64_t fileTime) {
    // Without this, zero would come out as -11644473600, the seconds from 1601 to 1970.
    if (fileTime == 0) {
        return 0;
    }
    const uint64_t second = 10000000, half = 5000000;
    // The unsigned subtraction must not wrap, so each side of the epoch has its own branch.
    // 5000000 units after it give 1, 4999999 give 0.
    if (fileTime >= kUnixEpochFileTime) {
        return static_cast<int64_t>((fileTime - kUnixEpochFileTime + half) / second);
    }
    // Before 1970: round half up means towards the later second.
    uint64_t before = kUnixEpochFileTime - fileTime;
    // Also keeps the unsigned before - half below from wrapping.
    if (before <= half) {
        return 0;
    }
    // Divides rounding up, then negates: 15000000 units before the epoch (-1.5 s) give -1, and
    // 15000001 give -2.
    return -static_cast<int64_t>((before - half + second - 1) / second);
}

KitFileInformation statToFileInformation(const KXStat& st) {
    KitFileInformation info;
    info.creationTime = unixToFileTime(st.ctime);
    info.lastAccessTime = unixToFileTime(st.atime);
    info.lastWriteTime = unixToFileTime(st.mtime);
    // The last write time serves as change time too, just as the size below serves as allocation
    // size.
    info.changeTime = info.lastWriteTime;
    info.endOfFile = st.size;
    info.allocationSize = st.size;
    info.fileId = 0;
    info.attributes = modeToAttributes(st.mode);
    return info;
}

uint32_t errnoToWin32Error(int32_t result) {
    static const struct {
        int32_t errnoValue;
        uint32_t code;
    } table[] = {
        {KX_EPERM, 86},          // ERROR_INVALID_PASSWORD
        {KX_ENOENT, 2},          // ERROR_FILE_NOT_FOUND
        {KX_EAGAIN, 21},         // ERROR_NOT_READY
        {KX_EACCES, 5},          // ERROR_ACCESS_DENIED
        {KX_EBUSY, 148},         // ERROR_PATH_BUSY
        {KX_EEXIST, 183},        // ERROR_ALREADY_EXISTS
        {KX_EINVAL, 160},        // ERROR_BAD_ARGUMENTS
        {KX_ENOSPC, 112},        // ERROR_DISK_FULL
        {KX_EROFS, 19},          // ERROR_WRITE_PROTECT
        {KX_ENAMETOOLONG, 154},  // ERROR_LABEL_TOO_LONG
        {KX_ENOTEMPTY, 145},     // ERROR_DIR_NOT_EMPTY
    };
    // Must precede the table, whose values are compared negated.
    if (result > 0) {
        return static_cast<uint32_t>(result);
    }
    for (const auto& entry : table) {
        if (result == -entry.errnoValue) {
            return entry.code;
        }
    }
    return HOST_ERROR_INTERNAL_ERROR;
}

bool wildcardMatch(const char* name, const char* mask) {
    const unsigned char* n = reinterpret_cast<const unsigned char*>(name);
    const unsigned char* m = reinterpret_cast<const unsigned char*>(mask);
    // The most recent '*': where the mask goes on behind it, and the name byte where that '*'
    // began to match. A mismatch lets the '*' take one more byte and tries again from there, so
    // a literal run that repeats its own beginning ("*aab" against "aaab") is still found.
    const unsigned char* starMask = nullptr;
    const unsigned char* starName = nullptr;
    while (*n != 0) {
        if (*m == '*') {
            while (*m == '*') {
                ++m;
            }
            // The name does not advance here, so the '*' first tries to match nothing.
            starMask = m;
            starName = n;
        } else if (*m != 0 && (*m == '?' || *m == *n)) {
            ++m;
            ++n;
        } else if (starMask != nullptr) {
            // Returning to the latest '*' is enough, as an earlier one could gain nothing by
            // taking more. For "*aab" against "aaab", the 'b' fails at the third 'a', and the
            // retry from the second 'a' matches.
            m = starMask;
            n = ++starName;
        } else {
            return false;
        }
    }
    // With the name used up, remaining '*' match nothing; any other mask byte left over means no
    // match.
    while (*m == '*') {
        ++m;
    }
    return *m == 0;
}

std::string joinPath(const std::string& folder, const std::string& name) {
    // Avoids a doubled separator at the root: "/" and "a" give "/a", not "//a".
    if (folder == "/" || folder == "\\") {
        return "/" + name;
    }
    return folder + "/" + name;
}

std::u16string joinPathW(const std::u16string& folder, const std::u16string& name) {
    if (folder == u"/" || folder == u"\\") {
        return u"/" + name;
    }
    return folder + u"/" + name;
}

bool splitLastComponent(std::string* path, std::string* last) {
    size_t slash = path->rfind('/');
    // Refuses a path without '/', and one ending in it, such as "/" or "dir/".
    if (slash == std::string::npos || slash + 1 == path->size()) {
        return false;
    }
    *last = path->substr(slash + 1);
    // The root keeps its slash: "/a" leaves "/", while "/d/a" leaves "/d". The cut comes after the
    // component has been copied out.
    path->resize(slash == 0 ? 1 : slash);
    return true;
}
