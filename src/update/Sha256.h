#pragma once
// SHA-256 over OpenSSL's EVP interface: the names of the chunk store's chunks and indexes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using Sha256Digest = std::array<uint8_t, 32>;

// Thread-safe.
Sha256Digest Sha256Of(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string Sha256Hex(const Sha256Digest& digest);

// The digest that `text` spells: exactly 64 hexadecimal digits, lower case only (the form the
// store's names use). False otherwise.
bool ParseSha256Hex(std::string_view text, Sha256Digest& digest);
