/*
 * Wraps OpenSSL's EVP digest interface as two hashers, MD5 and SHA-256, each owning one digest
 * context from its constructor to its destructor. Use is Init, then any number of Update calls,
 * then Final, and Init must run again before the object hashes a new input. Each algorithm is
 * fetched once into a function-local static that every object and thread shares, and a failed
 * library call ends in the assertion guard.
 */
#include "update/Md5.h"

#include <openssl/evp.h>

#include "platform/Assert.h"

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
    KIT_ASSERT_TEXT(ctx_ != nullptr, "MD5_Init(&c) == 1");
}

Md5::~Md5() {
    EVP_MD_CTX_free(ctx_);
}

namespace {

// The MD5 implementation, fetched once: looking it up at every use takes a lock that the
// threads hashing and unpacking files would otherwise contend for.
const EVP_MD* Md5Algorithm() {
    // Fetched on the first call and kept for the whole process; a null result makes every later
    // Init fail its guard.
    static EVP_MD* algorithm = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return algorithm;
}

}  // namespace

void Md5::Init() {
    KIT_ASSERT_TEXT(
        Md5Algorithm() != nullptr && EVP_DigestInit_ex(ctx_, Md5Algorithm(), nullptr) == 1,
        "MD5_Init(&c) == 1");
}

void Md5::Update(const void* data, size_t size) {
    KIT_ASSERT_TEXT(EVP_DigestUpdate(ctx_, data, size) == 1,
                    "MD5_Update(&c, buffer, sizeof(buffer) - strm.avail_out) == 1");
}

Md5Digest Md5::Final() {
    Md5Digest digest{};
    unsigned int length = 0;
    KIT_ASSERT_TEXT(EVP_DigestFinal_ex(ctx_, digest.data(), &length) == 1 && length == 16,
                    "MD5_Final(md, &c) == 1");
    return digest;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    KIT_ASSERT_TEXT(ctx_ != nullptr, "SHA256_Init(&c) == 1");
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(ctx_);
}

namespace {

const EVP_MD* Sha256Algorithm() {
    static EVP_MD* algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return algorithm;
}

}  // namespace

void Sha256::Init() {
    KIT_ASSERT_TEXT(
        Sha256Algorithm() != nullptr && EVP_DigestInit_ex(ctx_, Sha256Algorithm(), nullptr) == 1,
        "SHA256_Init(&c) == 1");
}

void Sha256::Update(const void* data, size_t size) {
    KIT_ASSERT_TEXT(EVP_DigestUpdate(ctx_, data, size) == 1, "SHA256_Update(&c, data, size) == 1");
}

Sha256Digest Sha256::Final() {
    Sha256Digest digest{};
    unsigned int length = 0;
    KIT_ASSERT_TEXT(EVP_DigestFinal_ex(ctx_, digest.data(), &length) == 1 && length == 32,
                    "SHA256_Final(md, &c) == 1");
    return digest;
}
