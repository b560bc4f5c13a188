#pragma once
// UTF-8 <-> UTF-16 conversions for the platform boundary. Invalid sequences become U+FFFD.

#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Whole-text comparison that ignores letter case (Unicode simple case folding).
bool EqualIgnoringCase(std::string_view a, std::string_view b);
