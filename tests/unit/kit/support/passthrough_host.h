// A host of the kit that passes every event through to a local folder (the benchmark's host,
// and a host over real files for the kit's tests).
#pragma once

#include <string>

#include "kit/CallbackFileSystem.h"

namespace kittest {

// Sets every handler on the kit object; paths of the drive are paths below `source`.
void installPassthrough(CallbackFileSystem& fs, const std::string& source);

}  // namespace kittest
