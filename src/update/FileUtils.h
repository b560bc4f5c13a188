#pragma once
// Hash parsing and the UTF-8 conversions the pass uses for manifest paths and addresses.

#include <string>
#include <string_view>

struct File;

// Conversion limits: a text whose converted form and its terminating zero would fill these
// is cut to fit, after a "Too long: " warning box.
constexpr size_t kWideBufferUnits = 8192;
constexpr size_t kUtf8BufferBytes = 4096;

// Decodes exactly 32 hexadecimal digits (either case) into file.hash, first pair to the first
// byte. Anything else raises Exception("Invalid hash: " + text).
void ParseHash(File& file, std::string_view text);

std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);

// Lower-case hexadecimal form of a digest.
std::string HexDigest(const unsigned char* digest, size_t size);
