// The kit's UTF-16 paths as arbitrary code units (lone surrogates, ':', '\', NUL-free): toUtf8Path
// with and without a prefix, and splitStreamName. Results must be well-formed UTF-8 with '/' for
// '\', agree with each other, and never hold a ':'.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host_convert.h"
#include "platform/text.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
        units += u;
    }
    units = units.substr(0, units.find(u'\0'));
    // The first '|' splits the units into prefix and name for the joined form.
    const size_t bar = units.find(u'|');
    const std::u16string prefix = bar == std::u16string::npos ? std::u16string() : units.substr(0, bar);
    const std::u16string name = bar == std::u16string::npos ? units : units.substr(bar + 1);
    const bool hasColon = units.find(u':') != std::u16string::npos;

    std::string joined;
    uint32_t code = toUtf8Path(bar == std::u16string::npos ? nullptr : prefix.c_str(),
                               name.c_str(), &joined);
    if (code != 0) {
        FUZZ_CHECK(joined.empty());
        FUZZ_CHECK(code == HOST_ERROR_INVALID_NAME);
    } else {
        FUZZ_CHECK(isValidUtf8(joined));
        FUZZ_CHECK(joined.find('\\') == std::string::npos);
        FUZZ_CHECK(joined.find(':') == std::string::npos);
    }
    // A ':' anywhere, prefix or name, is refused.
    FUZZ_CHECK((code == HOST_ERROR_INVALID_NAME) ==
               ((prefix + name).find(u':') != std::u16string::npos));

    std::string alone;
    code = toUtf8Path(nullptr, units.c_str(), &alone);
    FUZZ_CHECK((code == 0) == !hasColon);
    if (code == 0) {
        std::string expected = utf16ToUtf8(units);
        for (char& c : expected) {
            c = c == '\\' ? '/' : c;
        }
        FUZZ_CHECK(alone == expected);
    }

    std::string file;
    std::string stream;
    bool hasStream = true;
    code = splitStreamName(units.c_str(), &file, &stream, &hasStream);
    if (!hasColon) {
        FUZZ_CHECK(code == 0 && !hasStream && stream.empty() && file == alone);
    } else if (code == 0) {
        // One ':' with a name behind it: the two halves, each converted on its own.
        const size_t colon = units.find(u':');
        FUZZ_CHECK(hasStream && !stream.empty());
        FUZZ_CHECK(units.find(u':', colon + 1) == std::u16string::npos);
        std::string head;
        std::string tail;
        FUZZ_CHECK(toUtf8Path(nullptr, units.substr(0, colon).c_str(), &head) == 0);
        FUZZ_CHECK(toUtf8Path(nullptr, units.substr(colon + 1).c_str(), &tail) == 0);
        FUZZ_CHECK(file == head && stream == tail);
    } else {
        FUZZ_CHECK(code == HOST_ERROR_INVALID_NAME && !hasStream && file.empty() && stream.empty());
    }
    return 0;
}
