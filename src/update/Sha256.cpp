/*
 * Hashes whole texts in one call with the streaming Sha256, and turns digests into and out of 64
 * lower-case hexadecimal digits.
 */
#include "update/Sha256.h"

#include "update/FileUtils.h"

namespace {

// Only lower-case digits count: 'A' to 'F' give -1, so upper-case text is refused.
int LowerHexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

Sha256Digest Sha256Of(std::string_view bytes) {
    Sha256 sha;
    sha.Init();
    sha.Update(bytes.data(), bytes.size());
    return sha.Final();
}

std::string Sha256Hex(const Sha256Digest& digest) {
    return HexDigest(digest.data(), digest.size());
}

bool ParseSha256Hex(std::string_view text, Sha256Digest& digest) {
    if (text.size() != 64) {
        return false;
    }
    for (size_t i = 0; i < digest.size(); ++i) {
        int high = LowerHexValue(text[2 * i]);
        int low = LowerHexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        // The first digit of each pair is the high half, so "a1" gives 10*16+1 = 161. On false,
        // the bytes before the bad pair are already written.
        digest[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}
