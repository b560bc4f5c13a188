#pragma once
// SHA-256 of whole texts and its hexadecimal form: the names of the chunk store's chunks and
// indexes.

#include <string>
#include <string_view>

#include "update/Md5.h"  // Sha256Digest, and the streaming Sha256

// Thread-safe.
Sha256Digest Sha256Of(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string Sha256Hex(const Sha256Digest& digest);

// The digest that `text` spells: exactly 64 hexadecimal digits, lower case only (the form the
// store's names use). False otherwise.
bool ParseSha256Hex(std::string_view text, Sha256Digest& digest);
