#include "ops/ops_util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/log.h"
#include "KXFuse/KXFileHandle.h"
#include "common/posix.h"
#include "ops/host_services.h"
#include "platform/files.h"

namespace {

// Shell processes that show previews and thumbnails: letting them fetch would download every file
// a user merely browses past.
const char* const kNoDownloadProcesses[] = {"\\explorer.exe", "\\RuntimeBroker.exe"};

constexpr uint32_t kImagePathUnits = 1024;

struct Letter {
    uint32_t bit;
    const char* text;
};

// Appends the letters of the bits that are set, then ": 0X%X" with the bits outside `known`.
TraceText formatBits(uint32_t value, const Letter* letters, size_t count, uint32_t known) {
    TraceText out;
    size_t used = 0;
    out.text[0] = '\0';
    for (size_t i = 0; i < count && used < sizeof(out.text) - 1; ++i) {
        if ((value & letters[i].bit) != 0) {
            const int n = snprintf(out.text + used, sizeof(out.text) - used, "%s", letters[i].text);
            used = std::min(used + static_cast<size_t>(n), sizeof(out.text) - 1);
        }
    }
    const uint32_t rest = value & ~known;
    if (rest != 0 && used < sizeof(out.text) - 1) {
        snprintf(out.text + used, sizeof(out.text) - used, ": 0X%X", rest);
    }
    return out;
}

}  // namespace

bool allowDownload(uint32_t /*inode*/) {
    char16_t buffer[kImagePathUnits + 1] = {};
    uint32_t length = kImagePathUnits;
    if (!getCallerProcessName(buffer, &length)) {
        // Without a name there is nothing to match; the process gets what an unknown program
        // gets, so a read is never refused only because the host could not tell who asked.
        return true;
    }
    buffer[length < kImagePathUnits ? length : kImagePathUnits] = u'\0';
    std::string imagePath;
    if (wideToUtf8(buffer, imagePath) != 0) {
        return true;
    }
    if (g_traceEnabled) {
        logMessage(LOG_TRACE, "%s() : %s", "allowDownload", imagePath.c_str());
    }
    for (const char* name : kNoDownloadProcesses) {
        if (imagePath.find(name) != std::string::npos) {
            return false;
        }
    }
    return true;
}

TraceText openFlagsToString(int32_t flags) {
    static const Letter kLetters[] = {
        {KX_O_RDWR, "RW"},         {KX_O_APPEND, "A"},          {KX_O_WRONLY, "W"},
        {KX_O_WRITE_DATA, "H"},    {KX_O_APPEND_DATA, "S"},
    };
    const uint32_t known = KX_O_WRONLY | KX_O_RDWR | KX_O_APPEND | KX_O_WRITE_DATA |
                           KX_O_APPEND_DATA | KX_O_BINARY;
    return formatBits(static_cast<uint32_t>(flags), kLetters, sizeof(kLetters) / sizeof(kLetters[0]),
                      known);
}

TraceText modeToString(uint32_t mode) {
    static const Letter kLetters[] = {
        {KX_S_IFDIR, "D"},  {KX_S_IFREG, "N"},  {KX_S_IREAD, "R"},
        {KX_S_IWRITE, "W"}, {KX_S_HIDDEN, "H"}, {KX_S_SYSTEM, "S"},
    };
    uint32_t known = 0;
    for (const Letter& letter : kLetters) {
        known |= letter.bit;
    }
    return formatBits(mode, kLetters, sizeof(kLetters) / sizeof(kLetters[0]), known);
}

TraceText handleToString(const KXFileHandle* handle) {
    TraceText out;
    const void* address = handle;
    if (handle == nullptr) {
        snprintf(out.text, sizeof(out.text), "handle(NULL): %p", address);
    } else if (handle->descriptor() < 0) {
        snprintf(out.text, sizeof(out.text), "handle(-1): %p", address);
    } else {
        snprintf(out.text, sizeof(out.text), "handle(0X%X): %p",
                 static_cast<unsigned>(handle->descriptor()), address);
    }
    return out;
}

const char* callerName() {
    return "";
}
