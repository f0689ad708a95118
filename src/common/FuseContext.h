// The request context: one record for the whole process. The mount host writes privateData; the
// caller's pid is never written, so log lines carry 0 in their process-id field.
#pragma once

#include <cstdint>

struct FuseContext {
    int32_t pid;
    void* privateData;
};

// The process's one request context (zero at start). The host writes it before the kit's workers
// start; everyone reads it without a lock afterwards. Defined alone in FuseContext.cpp, so a host
// that keeps the record itself may define this function instead and the archive's copy stays out.
FuseContext* fuse_request_context();
