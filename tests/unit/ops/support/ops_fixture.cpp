/*
 * Brings up the agent, the file system and the entered space in that order, then publishes the
 * file system through g_fileSystem until the destructor clears it. The caller double is reset at
 * both ends, so no test inherits another's caller. The helpers watch the run from outside, through
 * the captured log and the requests the agent received.
 */
#include "ops_fixture.h"

#include <sstream>

#include "KXFuse/KXFileActionDaemon.h"
#include "caller_double.h"
#include "client/support/client_support.h"
#include "common/log.h"
#include "ops/kxfs.h"

OpsTest::OpsTest() { callerdouble::reset(); }

OpsTest::~OpsTest() {
    g_fileSystem = nullptr;
    callerdouble::reset();
}

void OpsTest::start(const std::string& settings) {
    addSpace("Team");
    startAgent(settings);
    startFileSystem();
    // Counts of the agent's requests, and server changes, are only meaningful after the
    // observer's own start-up requests are in and its stream listens.
    ASSERT_TRUE(waitForEventStream());
    enterSpace("Team");
    // Not reached when the event stream fails to come up, since ASSERT_TRUE returns from start().
    g_fileSystem = fs.get();
}

void OpsTest::putLocalCopy(const std::string& space, const std::string& rel,
                           const std::string& data) {
    putServer(space, rel, data);
    putLocal(space, rel, data);
}

std::vector<std::string> OpsTest::messages(const std::string& tag) const {
    std::vector<std::string> out;
    std::istringstream lines(log.text());
    const std::string marker = " " + tag + "):[";
    for (std::string line; std::getline(lines, line);) {
        // For TRACE the marker is " TRACE):["; the message is what follows the next ']', and lines
        // without the marker are skipped.
        size_t at = line.find(marker);
        if (at == std::string::npos) {
            continue;
        }
        size_t end = line.find(']', at);
        out.push_back(end == std::string::npos ? "" : line.substr(end + 1));
    }
    return out;
}

void OpsTest::trace(bool on) { logSetLevel(on ? 3 : 2); }

size_t OpsTest::downloadRequests() { return agent.requestsMatching("action=download").size(); }

bool OpsTest::click(const std::string& space, const std::string& rel) {
    uint32_t id = fileId(space, rel);
    // Four zero bytes, then the id with its low byte first: 0x01020304 is sent as 04 03 02 01.
    std::string message(8, '\0');
    for (int i = 0; i < 4; ++i) {
        message[4 + i] = static_cast<char>((id >> (8 * i)) & 0xFF);
    }
    return sendClick(fs->client()->clickService()->pipePath(), message).reply == "OK";
}

FuseFileInfo record(int32_t flags) {
    FuseFileInfo fi{};
    fi.flags = flags;
    return fi;
}

KXFileHandle* handleIn(const FuseFileInfo& fi) { return static_cast<KXFileHandle*>(fi.fh); }

std::string readAll(const char* path, FuseFileInfo& fi, int32_t* result) {
    char buffer[256];
    int32_t n = kxfs_read(path, buffer, sizeof(buffer), 0, &fi);
    if (result != nullptr) {
        *result = n;
    }
    // An error and an end of file both give an empty string; only result tells them apart.
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}
