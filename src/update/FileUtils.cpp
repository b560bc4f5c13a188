/*
 * Decodes a manifest's hash text into a File's 16-byte MD5, converts between UTF-8 and UTF-16
 * under fixed length caps, and writes digests as lower-case hexadecimal. Both conversions share
 * WarnTooLong, which shows the text in a warning box before the result is cut.
 */
#include "update/FileUtils.h"

#include "platform/Exception.h"
#include "platform/MessageBox.h"
#include "platform/Text.h"
#include "update/File.h"

namespace {

void WarnTooLong(std::string_view input) {
    MessageBox("Too long: \"" + std::string(input) + "\"", "Warning", MessageIcon::Warning);
}

}  // namespace

void ParseHash(File& file, std::string_view text) {
    if (text.size() != 32) {
        throw Exception("Invalid hash: " + std::string(text));
    }
    for (size_t i = 0; i < 16; ++i) {
        int high = HexDigitValue(text[2 * i]);
        int low = HexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            throw Exception("Invalid hash: " + std::string(text));
        }
        // The first digit of each pair is the high nibble, so "3f" gives 3 * 16 + 15 = 63.
        file.hash[i] = static_cast<uint8_t>(16 * high + low);
    }
}

std::u16string Utf8ToWide(std::string_view utf8) {
    std::u16string wide = Utf8ToUtf16(utf8);
    // The result and a terminating zero must fit in kWideBufferUnits, so at most 8191 units are
    // kept.
    if (wide.size() + 1 >= kWideBufferUnits) {
        WarnTooLong(utf8);
        wide.resize(kWideBufferUnits - 1);
    }
    return wide;
}

std::string WideToUtf8(std::u16string_view wide) {
    std::string utf8 = Utf16ToUtf8(wide);
    if (utf8.size() + 1 >= kUtf8BufferBytes) {
        WarnTooLong(utf8);
        // Cut at a character boundary so that the result stays valid UTF-8.
        size_t cut = kUtf8BufferBytes - 1;
        // Continuation bytes start with the bits 10. Stepping back over them reaches the lead byte
        // of the character that straddles the cut, and resize drops that lead byte too.
        while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        utf8.resize(cut);
    }
    return utf8;
}

std::string HexDigest(const unsigned char* digest, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // The high nibble comes first, so the byte 0xA5 gives "a5".
        out += digits[digest[i] >> 4];
        out += digits[digest[i] & 15];
    }
    return out;
}
