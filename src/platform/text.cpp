#include "platform/text.h"

#include <QString>
#include <climits>
#include <cstdint>

// Qt's codecs replace malformed sequences with U+FFFD and never fail, which is the contract of the
// Windows conversions without flags. Two of their habits do not fit and are corrected here: the
// UTF-8 decoder drops a leading byte-order mark, and the UTF-16 path of QString::fromUtf16 reads
// one as a header (a reversed mark would byte-swap the whole name); the UTF-8 encoder writes '?'
// for a lone surrogate where Windows writes U+FFFD.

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

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    while (startsWithUtf8Bom(utf8)) {
        out.push_back(kByteOrderMark);
        utf8.remove_prefix(3);
    }
    QString s = QString::fromUtf8(utf8.data(), clampedSize(utf8.size()));
    out.append(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<size_t>(s.size()));
    return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
    // QString(const QChar*, int) copies the units as they are, without any header handling.
    QString s(reinterpret_cast<const QChar*>(utf16.data()), clampedSize(utf16.size()));
    const int n = s.size();
    for (int i = 0; i < n; ++i) {
        char16_t c = s.at(i).unicode();
        if (isHigh(c) && i + 1 < n && isLow(s.at(i + 1).unicode())) {
            ++i;
        } else if (isHigh(c) || isLow(c)) {
            s[i] = QChar(kReplacement);
        }
    }
    QByteArray bytes = s.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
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
