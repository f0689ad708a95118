// wildcardMatch over arbitrary names and masks, against a plain recursive matcher: '*' any run of
// bytes, '?' exactly one byte, every other byte itself. The input is the mask, a NUL, the name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host_convert.h"
#include "support/fuzz_support.h"

namespace {

// Dynamic programming over (mask position, name position); slow but plainly right.
bool referenceMatch(const std::string& name, const std::string& mask) {
    std::vector<std::vector<char>> memo(mask.size() + 1, std::vector<char>(name.size() + 1, -1));
    auto match = [&](auto&& self, size_t m, size_t n) -> bool {
        char& slot = memo[m][n];
        if (slot >= 0) {
            return slot != 0;
        }
        bool result;
        if (m == mask.size()) {
            result = n == name.size();
        } else if (mask[m] == '*') {
            result = self(self, m + 1, n) || (n < name.size() && self(self, m, n + 1));
        } else {
            result = n < name.size() && (mask[m] == '?' || mask[m] == name[n]) &&
                     self(self, m + 1, n + 1);
        }
        slot = result ? 1 : 0;
        return result;
    };
    return match(match, 0, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) {
        return 0;  // the reference is quadratic
    }
    std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string mask = input.substr(0, split);
    std::string name = split == std::string::npos ? std::string() : input.substr(split + 1);
    name = name.substr(0, name.find('\0'));
    FUZZ_CHECK(wildcardMatch(name.c_str(), mask.c_str()) == referenceMatch(name, mask));
    return 0;
}
