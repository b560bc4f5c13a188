#pragma once
// MD5 (and SHA-256, which signed update lists add) over OpenSSL's EVP interface. Failures of
// the library calls end the process through the guards, whose texts name the step that failed
// ("MD5_Init(&c) == 1", ...).

#include <array>
#include <cstddef>
#include <cstdint>

using Md5Digest = std::array<uint8_t, 16>;
using Sha256Digest = std::array<uint8_t, 32>;

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void Init();
    void Update(const void* data, size_t size);
    Md5Digest Final();

private:
    struct evp_md_ctx_st* ctx_;
};

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Init();
    void Update(const void* data, size_t size);
    Sha256Digest Final();

private:
    struct evp_md_ctx_st* ctx_;
};
