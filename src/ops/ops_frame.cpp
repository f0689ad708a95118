/*
 * Turns failures into the negative errno values the operations return; tracing changes only what
 * is logged, not the result.
 */
#include "ops/ops_frame.h"

#include <cerrno>

#include "common/log.h"
#include "platform/kx_errno.h"

int32_t badContext(const char* name, const char* path) {
    logMessage(LOG_ERR, "Bad Conext %s(%s)", name, path != nullptr ? path : "NULL");
    return -KX_EINVAL;
}

int32_t failStep(const char* name, int step) {
    // Read first, since logging may change errno. An errno of 0 would return 0, which means
    // success.
    const int error = errno;
    if (g_traceEnabled) {
        logMessage(LOG_TRACE, "%s() Line: %d Error: %d ", name, step, error);
    }
    return -error;
}

int32_t finish(const char* name, int32_t result) {
    if (result < 0 && g_traceEnabled) {
        logMessage(LOG_TRACE, "%s() Error: %d", name, -result);
    }
    return result;
}
