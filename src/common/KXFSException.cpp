#include "common/KXFSException.h"

#include <cstdio>

#include "common/log.h"
#include "platform/kx_errno.h"

KXFSException::KXFSException(const char* sourceFile, int line, const char* message, int error)
    : m_line(line),
      m_sourceFile(sourceFile != nullptr ? sourceFile : ""),
      m_errno(error),
      m_message(message != nullptr ? message : "") {}

KXFSException::~KXFSException() = default;

namespace {

// Callers format into kContextTextSize buffers already; a longer text is cut the same way, so no
// line carries more than 255 bytes of context.
void cutContext(const char* context, char (&cut)[kContextTextSize]) {
    snprintf(cut, sizeof(cut), "%s", context != nullptr ? context : "");
}

int reportCut(const char* cut, const KXFSException& e) {
    if (e.error() == KX_EINTERNAL) {
        logMessage(LOG_ERR, "Internal Error in: %s : %s (%s line %d)", cut, e.message().c_str(),
                   e.sourceFile().c_str(), e.line());
        return KX_EOTHER;
    }
    logMessage(reportLevel(e),
               "Exception (KXFS): %s, errno = %d, err str: %s (%s line %d)", cut, e.error(),
               e.message().c_str(), e.sourceFile().c_str(), e.line());
    return e.error();
}

}  // namespace

int reportLevel(const KXFSException& e) {
    if (e.error() == KX_EINTERNAL) {
        return LOG_ERR;
    }
    return e.error() == KX_ENOENT ? LOG_DEBUG : LOG_WARN;
}

int reportException(const char* context, const KXFSException& e) {
    char cut[kContextTextSize];
    cutContext(context, cut);
    return reportCut(cut, e);
}

int reportException(const char* context) {
    char cut[kContextTextSize];
    cutContext(context, cut);
    // Rethrowing with nothing in flight would end the process; such a misuse reports like an
    // unknown exception instead.
    if (!std::current_exception()) {
        logMessage(LOG_ERR, "Exception (Unknown):  %s, Unknown exception", cut);
        return KX_EOTHER;
    }
    try {
        throw;
    } catch (const KXFSException& e) {
        return reportCut(cut, e);
    } catch (const std::exception& e) {
        logMessage(LOG_ERR, "Exception (STD):  %s, what: %s", cut, e.what());
        return KX_EOTHER;
    } catch (...) {
        logMessage(LOG_ERR, "Exception (Unknown):  %s, Unknown exception", cut);
        return KX_EOTHER;
    }
}
