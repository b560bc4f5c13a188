#include "update/Sha256.h"

#include <openssl/evp.h>

#include "platform/Assert.h"

namespace {

// Fetched once: a lookup at every call takes a lock that hashing threads would contend for.
const EVP_MD* Sha256Algorithm() {
    static EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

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
    Sha256Digest digest{};
    unsigned int length = 0;
    KIT_ASSERT_TEXT(Sha256Algorithm() != nullptr &&
                        EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length,
                                   Sha256Algorithm(), nullptr) == 1 &&
                        length == digest.size(),
                    "EVP_Digest(SHA256) == 1");
    return digest;
}

std::string Sha256Hex(const Sha256Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text(64, '0');
    for (size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = kDigits[digest[i] >> 4];
        text[2 * i + 1] = kDigits[digest[i] & 15];
    }
    return text;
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
        digest[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}
