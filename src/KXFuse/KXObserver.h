// KXObserver: the event-stream thread. Each step opens the agent's event stream and hands every
// event to the file system until the stream ends; the next connection follows one period later.
// On the first successful connection of the run it first asks for the settings and reports the
// start, once, whatever their results.
#pragma once

#include <atomic>

#include "KXFuse/KXDaemon.h"

class KXClient;

class KXObserver : public KXDaemon {
public:
    KXObserver(const std::string& name, const std::string& pipePath, bool verbose)
        : KXDaemon(name, pipePath, verbose) {}
    ~KXObserver() override;

    // One connection to the event stream; true.
    bool process() override;

    // Set by the owner before start.
    void setClient(KXClient* client) { m_client = client; }
    void setVerbose(bool verbose) { m_verbose = verbose; }
    void setFirstRun(bool firstRun) { m_firstRun = firstRun; }
    bool firstRun() const { return m_firstRun; }

private:
    // Connects when needed, asks for the settings on the first run, then reads events until the
    // stream ends or a stop is asked for.
    void readStream();

    KXClient* m_client = nullptr;
    bool m_verbose = false;  // debug flag of the event reads
    std::atomic<bool> m_firstRun{false};
};
