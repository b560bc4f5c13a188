/*
 * Converts between UTF-8 and UTF-16 through ICU and folds letter case one code point at a time,
 * with a quick path for ASCII. EqualIgnoringCase compares two texts by their folded UTF-8 forms.
 */
#include "platform/Text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

std::u16string Utf8ToUtf16(std::string_view utf8) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    return std::u16string(s.getBuffer(), s.getBuffer() + s.length());
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    icu::UnicodeString s(utf16.data(), static_cast<int32_t>(utf16.size()));
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::u16string FoldCaseSimple(std::u16string_view text) {
    std::u16string folded;
    folded.reserve(text.size());
    const auto length = static_cast<int32_t>(text.size());
    // The index i advances inside U16_NEXT, which reads a surrogate pair as one code point.
    for (int32_t i = 0; i < length;) {
        if (text[static_cast<size_t>(i)] < 0x80) {  // ASCII, by far the most common case
            char16_t c = text[static_cast<size_t>(i++)];
            folded += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
            continue;
        }
        UChar32 c;
        U16_NEXT(text.data(), i, length, c);
        UChar32 f = u_foldCase(c, U_FOLD_CASE_DEFAULT);
        // A folded code point above the Basic Multilingual Plane is written back as a lead and
        // trail surrogate pair.
        if (U_IS_BMP(f)) {
            folded += static_cast<char16_t>(f);
        } else {
            folded += static_cast<char16_t>(U16_LEAD(f));
            folded += static_cast<char16_t>(U16_TRAIL(f));
        }
    }
    return folded;
}

std::string FoldCaseSimple(std::string_view utf8) {
    std::string folded;
    folded.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        if (bytes[i] < 0x80) {  // ASCII, by far the most common case
            char c = static_cast<char>(bytes[i++]);
            folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
            continue;
        }
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for an ill-formed sequence. The bytes it stepped over,
        // from start to i, are copied unchanged, so a lone 0xC3 byte stays 0xC3.
        if (c < 0) {
            folded.append(utf8.data() + start, static_cast<size_t>(i - start));
            continue;
        }
        // U8_MAX_LENGTH bytes hold any one encoded code point, which bounds the unchecked append.
        uint8_t out[U8_MAX_LENGTH];
        int32_t used = 0;
        U8_APPEND_UNSAFE(out, used, u_foldCase(c, U_FOLD_CASE_DEFAULT));
        folded.append(reinterpret_cast<const char*>(out), static_cast<size_t>(used));
    }
    return folded;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    // Direct equality skips both folds for identical texts. "Cambria" and "CAMBRIA" differ here
    // but both fold to "cambria".
    return a == b || FoldCaseSimple(a) == FoldCaseSimple(b);
}
