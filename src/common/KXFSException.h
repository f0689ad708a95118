// The one exception type of the tree, the agent client and the engine: the errno the failure is to
// produce (888 for a broken invariant), a message and the throw site. Thrown by value, caught by
// reference; the engine's public operations turn it into an errno with reportException.
#pragma once

#include <exception>
#include <string>

class KXFSException : public std::exception {
public:
    KXFSException(const char* sourceFile, int line, const char* message, int error);
    KXFSException(const KXFSException& other) = default;
    ~KXFSException() override;

    int line() const { return m_line; }
    const std::string& sourceFile() const { return m_sourceFile; }
    int error() const { return m_errno; }
    const std::string& message() const { return m_message; }

private:
    int m_line;
    std::string m_sourceFile;
    int m_errno;
    std::string m_message;
};

// Size of the buffers that context texts are formatted into (255 bytes and the terminator).
constexpr size_t kContextTextSize = 256;

// Classifies and logs the exception being handled and returns the errno to report (888 and every
// foreign exception become KX_EOTHER). Call only from inside a catch handler.
int reportException(const char* context);

// reportException's row for a KXFSException that the caller caught by reference: the same line
// and result, without the rethrow (a lookup of a missing name takes this path on every create).
int reportException(const char* context, const KXFSException& e);

// The log level of reportException's line for a KXFSException: ERR for an internal error, DEBUG
// for a missing file, WARN for the rest. The errno it returns is the exception's own for every
// line below ERR.
int reportLevel(const KXFSException& e);
