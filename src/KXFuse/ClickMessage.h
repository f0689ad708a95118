// The one message of the click pipe: the shell extension sends it when the user clicks a file on
// the drive. Exactly 8 bytes; bytes 0 to 3 are the sender's and are never read, bytes 4 to 7 hold
// the agent file id of the clicked file, little-endian whatever the host's byte order.
#pragma once

#include <cstdint>

struct ClickMessage {
    uint8_t bytes[8];

    // The agent file id of bytes 4 to 7.
    uint32_t fileId() const;
};

static_assert(sizeof(ClickMessage) == 8, "the click pipe's message is exactly 8 bytes");
