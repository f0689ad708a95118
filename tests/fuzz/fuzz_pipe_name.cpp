// makePipeName over arbitrary user names and output sizes: the name must stay plain ASCII, be cut
// to the buffer and terminated, and decode back to the user name when it fits.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "connections/PipeCon.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const size_t bufferSize = data[0];  // 0 to 255, around the 260 units the click service has
    const bool fuse = (data[1] & 1) != 0;
    std::string user(reinterpret_cast<const char*>(data + 2), size - 2);
    user = user.substr(0, user.find('\0'));

    // A guard byte behind the buffer shows a write past its end even where the sanitizer would
    // see the vector's spare capacity as ours.
    std::vector<char> out(bufferSize + 1, '\x5A');
    makePipeName(bufferSize == 0 ? nullptr : out.data(), bufferSize, user.c_str(), fuse);
    FUZZ_CHECK(out[bufferSize] == '\x5A');
    if (bufferSize == 0) {
        return 0;
    }
    const size_t length = strnlen(out.data(), bufferSize);
    FUZZ_CHECK(length < bufferSize);
    for (size_t i = 0; i < length; ++i) {
        FUZZ_CHECK(static_cast<unsigned char>(out[i]) < 0x80);
    }

    const std::string name(out.data(), length);
    const std::string prefix = "ferrylinker-";
    const std::string suffix = fuse ? "-fuse" : "-shell-extension";
    std::string expected;
    for (unsigned char c : user) {
        if (c <= '{') {
            expected += static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            expected += kHex[c >> 4];
            expected += kHex[c & 0x0F];
        }
    }
    const std::string whole = prefix + expected + suffix;
    // Cut to fit: always the start of the whole name.
    FUZZ_CHECK(name == whole.substr(0, bufferSize - 1));
    return 0;
}
