#include "platform/text.h"

#include <QString>
#include <climits>
#include <cstdint>

// Qt's codecs replace malformed sequences with U+FFFD and never fail, which is the contract of the
// Windows conversions without flags. Two of their habits do not fit and are corrected here: the
// UTF-8 decoder drops a leading byte-order mark, and the UTF-16 path of QString::fromUtf16 reads
// one as a header (a reversed mark would byte-swap the whole name); the UTF-8 encoder writes '?'
// for a lone surrogate where Windows writes U+FFFD. Both directions of well-formed text, and all
// encoding, are done here without the codec: every request converts its paths.

namespace {

constexpr char16_t kByteOrderMark = 0xFEFF;
constexpr char16_t kReplacement = 0xFFFD;

bool startsWithUtf8Bom(std::string_view s) {
    return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF &&
           static_cast<unsigned char>(s[1]) == 0xBB && static_cast<unsigned char>(s[2]) == 0xBF;
}

bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Qt counts in int; texts past that are no path or name the system could pass on anyway.
int clampedSize(size_t n) { return n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n); }

void appendUtf8(uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Decodes text that isValidUtf8 accepted; byte-order marks are characters like any other.
void appendWellFormed(std::string_view utf8, std::u16string& out) {
    out.reserve(out.size() + utf8.size());
    size_t i = 0;
    while (i < utf8.size()) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        const size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1Fu) : len == 3 ? (c & 0x0Fu) : (c & 0x07u);
        for (size_t k = 1; k < len; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        }
        if (cp >= 0x10000) {
            out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    if (utf8.size() <= static_cast<size_t>(INT_MAX) && isValidUtf8(utf8)) {
        // Well-formed text, every path and name the drive passes, is decoded here; only what
        // needs the codec's replacements goes through Qt.
        appendWellFormed(utf8, out);
        return out;
    }
    while (startsWithUtf8Bom(utf8)) {
        out.push_back(kByteOrderMark);
        utf8.remove_prefix(3);
    }
    QString s = QString::fromUtf8(utf8.data(), clampedSize(utf8.size()));
    out.append(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    // Encoded here rather than by the codec, which would write '?' for a lone surrogate; the
    // length is cut where the codec's int would cut it.
    const size_t n = static_cast<size_t>(clampedSize(utf16.size()));
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = utf16[i];
        if (isHigh(utf16[i]) && i + 1 < n && isLow(utf16[i + 1])) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00u);
            ++i;
        } else if (isHigh(utf16[i]) || isLow(utf16[i])) {
            cp = kReplacement;
        }
        appendUtf8(cp, out);
    }
    return out;
}

size_t utf16Length(std::string_view utf8) {
    // Every path the platform takes is measured, so well-formed text is counted in place: a unit
    // per character, two past U+FFFF. Only malformed text needs the codec's replacements.
    if (!isValidUtf8(utf8)) {
        return utf8ToUtf16(utf8).size();
    }
    size_t units = 0;
    for (char c : utf8) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) {
            ++units;
        }
        if (byte >= 0xF0) {
            ++units;
        }
    }
    return units;
}

bool isValidUtf8(std::string_view text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are malformed.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}
