#include "common/FuseContext.h"

FuseContext* fuse_request_context() {
    // Zero-initialised before any code runs, so logging may read it from the first line on.
    static FuseContext context{};
    return &context;
}
