// Shared fixture of the tree tests: a fresh root (inode 1) over a real temp folder that holds the
// spaces' local folders, the log written to a file in it, and checks that the tree was left
// without leaks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KXFuse/KXFile.h"

namespace treetest {

// A unique folder under $KX_TEST_TMP (or /tmp), removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return m_path; }
    // Makes a folder (and its parents) below the temp folder; returns its full path.
    std::string makeDir(const std::string& relative) const;

private:
    std::string m_path;
};

struct LogLine {
    std::string tag;
    std::string text;
};

// Every line of the log file since the last clearLog.
std::vector<LogLine> readLog(const std::string& file);
// Whether any line of the log carries that tag and contains the text.
bool logHas(const std::string& file, const std::string& tag, const std::string& text);
int logCount(const std::string& file, const std::string& tag, const std::string& text);

// Checks that fn throws KXFSException from "KXFile" with that line, errno and message.
testing::AssertionResult throwsKX(const std::function<void()>& fn, int line, int error,
                                  const std::string& message);

class TreeTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the local folder <temp>/spaces/<name> and enters the space.
    KXFolder* addSpace(const std::string& name, uint32_t spaceId);
    // Creates and enters a node below parent (no local copy) with the parent's space id.
    KXFile* add(KXFolder* parent, const std::string& name, bool folder, uint32_t fileId = 0);
    KXFolder* addFolder(KXFolder* parent, const std::string& name, uint32_t fileId = 0) {
        return static_cast<KXFolder*>(add(parent, name, true, fileId));
    }
    // The children's names in list order.
    std::vector<std::string> names(KXFolder* folder);
    std::string treePath(const KXFile* node);
    void clearLog();

    TempDir m_temp;
    std::string m_spaces;  // <temp>/spaces, the holding folder of every space
    std::string m_logFile;
    KXRootFolder* m_root = nullptr;
    // Set by a test that expects the teardown to report leaks.
    bool m_expectLeak = false;
};

}  // namespace treetest
