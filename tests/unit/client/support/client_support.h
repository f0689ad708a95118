// Fixtures of the agent client's tests: a private temp folder, the log captured in a file, bounded
// waits, the real kx-agent as a subprocess with its control socket, raw clients of the click pipe,
// and a KXEventProcessor that records what the client's threads hand it.
#pragma once

#include <json/json.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "KXFuse/KXEventProcessor.h"

// A fresh folder under $KX_TEST_TMP (else /tmp), removed with everything in it at destruction.
class TempDir {
public:
    explicit TempDir(const char* tag);
    ~TempDir();
    const std::string& path() const { return m_path; }
    std::string file(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// Polls `condition` every few milliseconds until it holds or `timeoutMs` has passed. The default
// is generous: on a busy machine (other suites, dropped caches) the agent may take seconds to
// answer, and the bound only ends a wait that would otherwise hang.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 30000);

void writeFile(const std::string& path, const std::string& data);
// The whole file, or `ifMissing` when it cannot be opened.
std::string readFile(const std::string& path, const std::string& ifMissing = "");
bool fileExists(const std::string& path);

// Points the log at a file of its own for the test's lifetime (and back at standard error after).
class LogCapture {
public:
    explicit LogCapture(const std::string& path, int level = 2);
    ~LogCapture();
    std::string text() const;
    // Number of lines that contain `needle`.
    int count(const std::string& needle) const;

private:
    std::string m_path;
};

// Sets KX_PIPE_DIR to a private folder for the test, so that the agent, the client and the click
// pipe of concurrently running test programs never meet.
class PipeDir {
public:
    explicit PipeDir(const std::string& folder);
    ~PipeDir();
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The stand-in agent, started as `python3 agent/kx-agent` with its own folders, a pipe and a
// control socket in the current KX_PIPE_DIR. Start waits until the control socket answers.
class AgentProcess {
public:
    // `root` holds server/, local/ and the database; spaces are the folders a test makes in
    // server/ (and local/) before start.
    AgentProcess(const std::string& root, const std::string& pipeName);
    ~AgentProcess();

    std::string serverDir() const { return m_root + "/server"; }
    std::string localDir() const { return m_root + "/local"; }
    std::string dbPath() const { return m_root + "/agent.sqlite"; }
    // "\\.\pipe\NAME"
    std::string pipePath() const;

    bool start(const std::string& settingsJson = "{}");
    void stop();
    bool running() const { return m_pid > 0; }

    // One control command; the answer (its "ok" member false, with "error", on failure).
    Json::Value control(const Json::Value& command);
    Json::Value controlText(const std::string& commandJson);
    // Every request so far, in order; each with "method", "url" and "body".
    Json::Value requests();
    // The requests whose url contains `needle`.
    std::vector<Json::Value> requestsMatching(const std::string& needle);
    // {"cmd":"id"}: the agent file id of a server path within a space.
    uint32_t fileId(const std::string& space, const std::string& path, uint32_t* spaceId = nullptr);
    // {"cmd":"fail",...}
    void fail(const std::string& action, int count, const std::string& mode,
              const Json::Value& extra = Json::Value(Json::objectValue));

private:
    std::string m_root;
    std::string m_pipeName;
    std::string m_controlName;
    pid_t m_pid = -1;
};

// A raw client of the click pipe: a SOCK_SEQPACKET socket of the test's own.
struct ClickReply {
    bool connected = false;
    bool answered = false;  // some bytes came back before the server closed
    std::string reply;
};
// Connects to the socket of `pipePath`, sends `message` as one message and reads the answer until
// the server closes or `timeoutMs` passes.
ClickReply sendClick(const std::string& pipePath, const std::string& message, int timeoutMs = 5000);
// The socket file of a pipe path in the current KX_PIPE_DIR.
std::string pipeSocketFile(const std::string& pipePath);

// Records what the client's threads hand to the file system. checkCachedFile answers from a table
// of cached file ids that the test fills, and clears an entry when asked to.
class RecordingProcessor : public KXEventProcessor {
public:
    void processClickEvent(ClickMessage& message) override;
    void processKXEvent(Json::Value& event) override;
    void checkAgentAlive() override;
    KXFile* getFileById(uint32_t fileId) override;
    void setDownloadTimeout(uint32_t seconds) override;
    bool checkCachedFile(uint32_t fileId, bool clearFlags) override;
    // No file is held open by a drive handle here.
    bool isFileOpen(uint32_t) override { return false; }

    void setCached(uint32_t fileId, bool cached);
    bool cached(uint32_t fileId);
    void addNode(uint32_t fileId, KXFile* node);

    std::vector<uint32_t> clicks();
    std::vector<Json::Value> events();
    // Events whose "event" member is `kind`, in order of arrival.
    std::vector<Json::Value> eventsOfKind(const std::string& kind);
    std::vector<uint32_t> downloadTimeouts();
    // (file id, clearFlags) of every checkCachedFile call.
    std::vector<std::pair<uint32_t, bool>> cacheChecks();

    std::atomic<int> aliveChecks{0};
    // Set before the threads run: an event of this "event" kind, or a click on this id, throws
    // (the file system must not, but the threads must survive it if it does).
    std::string throwOnEventKind;
    uint32_t throwOnClickId = 0;

private:
    std::mutex m_mutex;
    std::vector<uint32_t> m_clicks;
    std::vector<Json::Value> m_events;
    std::vector<uint32_t> m_downloadTimeouts;
    std::map<uint32_t, bool> m_cached;
    std::map<uint32_t, KXFile*> m_nodes;
    std::vector<std::pair<uint32_t, bool>> m_cacheChecks;
};
