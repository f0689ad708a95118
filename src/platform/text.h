// UTF-8 <-> UTF-16 conversions for the kit boundary and for counting UTF-16 units. Malformed input
// never fails or crashes: malformed sequences and lone surrogates become U+FFFD, as
// MultiByteToWideChar and WideCharToMultiByte without flags do. A byte-order mark is an ordinary
// character here (a file name may begin with one), never a header to strip or obey.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::u16string utf8ToUtf16(std::string_view utf8);
std::string utf16ToUtf8(std::u16string_view utf16);

// Number of UTF-16 units the UTF-8 text converts to.
size_t utf16Length(std::string_view utf8);

// True when the text is well-formed UTF-8.
bool isValidUtf8(std::string_view text);
