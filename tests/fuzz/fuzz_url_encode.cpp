// urlEncode over arbitrary bytes: the result holds only unreserved characters and %XX escapes, and
// decodes back to the input byte for byte, so no path can change the query it is put into.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "KXFuse/KXClient.h"
#include "support/fuzz_support.h"

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;  // lower case is never written
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const std::string encoded = urlEncode(text.c_str());

    std::string decoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            FUZZ_CHECK(i + 2 < encoded.size());
            const int high = hexValue(encoded[i + 1]);
            const int low = hexValue(encoded[i + 2]);
            FUZZ_CHECK(high >= 0 && low >= 0);
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
            continue;
        }
        // Nothing a query or a path gives meaning to: no '&', '=', '?', '#', '+', '%', blank or
        // control character goes out as it is.
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || strchr("!'()*-._/~", c) != nullptr;
        FUZZ_CHECK(c != 0 && unreserved);
        decoded += c;
    }
    FUZZ_CHECK(decoded == text);
    return 0;
}
