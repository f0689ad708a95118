// The frame every operation shares: the refusal of a missing file-info record or handle, the
// line of a failing step and the closing error line. Each operation writes its own entry line
// through traceOp, building its texts only while tracing is on.
#pragma once

#include <cstdint>

// ERR "Bad Conext name(path)" and -EINVAL.
int32_t badContext(const char* name, const char* path);

// A failing step: the negated errno it left, after TRACE "name() Line: step Error: errno ".
int32_t failStep(const char* name, int step);

// The operation's result, after TRACE "name() Error: errno" when it is negative and tracing is on.
int32_t finish(const char* name, int32_t result);
