#pragma once
// Keys and signatures in the file formats of the minisign tool, so that operators can sign
// and verify update lists with it as well as with mkpatch (docs/repository-format.md, "Signed
// update lists", states the bytes). The cryptography is libsodium's: Ed25519 signatures, the
// BLAKE2b-512 prehash of the signed file, scrypt for secret keys kept under a password.
//
//   public key:  "untrusted comment: ..." line, then base64 of "Ed" + key id (8) + key (32)
//   signature:   "untrusted comment: ..." line, base64 of "ED" + key id (8) + signature (64),
//                "trusted comment: ..." line, base64 of the signature over signature (64) +
//                trusted comment
//   secret key:  "untrusted comment: ..." line, then base64 of "Ed" + kdf ("Sc" or two zero
//                bytes) + "B2" + salt (32) + opslimit (8) + memlimit (8) + key id (8) + secret
//                key (64) + checksum (32); the last three encrypted under the password when
//                the kdf is "Sc"
//
// Every function may be called from any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Status.h"

using KeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
};

struct MinisignSecretKey {
    KeyId id{};
    std::array<uint8_t, 64> key{};  // libsodium's Ed25519 secret key (seed and public key)
};

struct MinisignSignature {
    std::string untrustedComment;  // without "untrusted comment: "
    bool prehashed = true;         // "ED": over the BLAKE2b-512 of the file; "Ed": the file
    KeyId keyId{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment;  // without "trusted comment: "
    std::array<uint8_t, 64> commentSignature{};
};

// The key id as minisign prints it: the 8 bytes as a little-endian number in 16 upper-case
// hexadecimal digits.
std::string KeyIdText(const KeyId& id);

// A public key given as its base64 line or as the text of a public key file. Fails saying
// what is wrong; no part of `text` is trusted.
Status ParsePublicKey(std::string_view text, MinisignPublicKey& key);
// The base64 line of `key` ("RW...", 56 characters).
std::string PublicKeyLine(const MinisignPublicKey& key);
// A public key file as minisign writes it.
std::string FormatPublicKeyFile(const MinisignPublicKey& key);

// A signature file. Fails, saying which line is wrong, for anything else.
Status ParseSignature(std::string_view text, MinisignSignature& signature);
std::string FormatSignature(const MinisignSignature& signature);

enum class SignatureCheck {
    Good,
    OtherKey,        // made with another key than `key` (its id differs)
    CommentForged,   // the trusted comment (or the signature line) was changed
    ContentDiffers,  // a genuine signature, but of other content than `message`
};
// Checks `signature` over `message` with `key`: the key id, then the signature over the
// signature line and the trusted comment, then the signature of the content.
SignatureCheck VerifySignature(const MinisignPublicKey& key, const MinisignSignature& signature,
                               std::string_view message);

// A new key pair (libsodium's random source).
MinisignSecretKey GenerateSecretKey();
MinisignPublicKey PublicKeyOf(const MinisignSecretKey& secret);

// Signs `message` prehashed ("ED"), as `minisign -S` does.
MinisignSignature SignMessage(const MinisignSecretKey& secret, std::string_view message,
                              std::string trustedComment, std::string untrustedComment);

// Whether the secret key file `text` is encrypted with a password (false also for text that
// is no secret key file; ParseSecretKey then says why).
bool SecretKeyNeedsPassword(std::string_view text);
// Reads a secret key file, decrypting it with `password` when it is encrypted. Fails for a
// wrong password (the key's checksum then differs), a damaged file, or when scrypt cannot
// have the memory the file asks for.
Status ParseSecretKey(std::string_view text, std::string_view password, MinisignSecretKey& secret);

// scrypt's cost as minisign -G sets it: about a second of work and 1 GiB of memory.
inline constexpr uint64_t kKeyOpsLimit = 33554432;
inline constexpr uint64_t kKeyMemLimit = 1073741824;
// A secret key file; encrypted under `password` with the given costs when `encrypt`.
// Fails only when scrypt cannot have the memory.
Status FormatSecretKeyFile(const MinisignSecretKey& secret, bool encrypt, std::string_view password,
                           uint64_t opsLimit, uint64_t memLimit, std::string& text);

// BLAKE2b-512 of `message`, the prehash of "ED" signatures.
std::array<uint8_t, 64> Blake2b512(std::string_view message);
