#pragma once
// UTF-8 <-> UTF-16 conversions for the platform boundary. Invalid sequences become U+FFFD.

#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Letter case folded one character for one (Unicode simple case folding), the way a
// case-insensitive file system matches names: "A" and "a" fold alike, while "ß" is not "ss"
// and "ﬁ" is not "fi". Unpaired surrogates are kept.
std::u16string FoldCaseSimple(std::u16string_view text);

// The same over UTF-8. Bytes that are not valid UTF-8 are kept as they are, so names that
// differ in such bytes stay apart.
std::string FoldCaseSimple(std::string_view utf8);

// Whole-text comparison that ignores letter case by FoldCaseSimple.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

// The value of a hexadecimal digit of either case, or -1. Plain comparisons: the C library's
// character classes consult the locale on every call, which readers of thousands of digests
// feel.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}
