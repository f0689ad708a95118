/*
 * Builds the id by shifts: 01 02 00 00 gives 513.
 */
#include "KXFuse/ClickMessage.h"

uint32_t ClickMessage::fileId() const {
    return static_cast<uint32_t>(bytes[4]) | static_cast<uint32_t>(bytes[5]) << 8 |
           static_cast<uint32_t>(bytes[6]) << 16 | static_cast<uint32_t>(bytes[7]) << 24;
}
