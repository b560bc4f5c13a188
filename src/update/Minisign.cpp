/*
 * Reads and writes the three minisign file kinds, and signs and verifies with libsodium's Ed25519.
 * Parsing splits text with Lines, base64-decodes one fixed-size blob through Decode, checks its
 * two-byte tag and copies fields from fixed offsets; formatting lays out the same offsets and
 * encodes them. Secret keys pass through ApplyPassword, whose scrypt stream XORs the sealed part
 * in both directions, and SecretKeyChecksum, which tells whether that part came out right. The
 * public entry points that use libsodium call InitSodium first.
 */
#include "update/Minisign.h"

#include <sodium.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/Assert.h"

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two-byte tags at the start of decoded blobs: kAlgorithm for keys and for signatures over the raw
// file, kPrehashed for signatures over its BLAKE2b-512 digest, kScrypt and kNoKdf for a secret
// key's password scheme, and kChecksum for the kind of its checksum.
constexpr uint8_t kAlgorithm[2] = {'E', 'd'};
constexpr uint8_t kPrehashed[2] = {'E', 'D'};
constexpr uint8_t kScrypt[2] = {'S', 'c'};
constexpr uint8_t kNoKdf[2] = {0, 0};
constexpr uint8_t kChecksum[2] = {'B', '2'};

// Byte sizes of the decoded lines.
constexpr size_t kPublicKeyBytes = 2 + 8 + 32;
// A public key is 42 bytes (56 base64 characters) and a signature 74 bytes (100 characters).
constexpr size_t kSignatureBytes = 2 + 8 + 64;
// 158 bytes: tag at 0, kdf at 2, checksum kind at 4, salt at 6, opslimit at 38, memlimit at 46,
// and the sealed part from 54.
constexpr size_t kSecretKeyBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// The part of a secret key that the password encrypts: key id, secret key, checksum.
constexpr size_t kSealedOffset = 2 + 2 + 2 + 32 + 8 + 8;
// 104 bytes, which is also the length of the scrypt stream that ApplyPassword derives.
constexpr size_t kSealedBytes = 8 + 64 + 32;

void InitSodium() {
    // A function-local static runs sodium_init once even with many threads; libsodium returns 1
    // when it is already initialized, so only a negative result counts as failure.
    static const bool ready = sodium_init() >= 0;
    KIT_ASSERT(ready);
}

// The lines of a text file: "\n" or "\r\n" ends a line; a last line without one counts.
std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        // Example: "a\r\nb\n" gives "a" and "b". The trailing newline adds no empty line because
        // the loop stops once the text is empty, while "a\n\nb" keeps its empty middle line.
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return lines;
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && std::strchr(" \t\r\n", text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::strchr(" \t\r\n", text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Decodes one base64 line of exactly `size` bytes.
bool Decode(std::string_view line, size_t size, std::vector<uint8_t>& out) {
    line = Trimmed(line);
    // Three spare bytes let a line that encodes slightly more than `size` decode fully, so the
    // length check rejects it; with no ignore set, the end check rejects any non-base64 character
    // inside the trimmed line.
    out.assign(size + 3, 0);
    size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), line.data(), line.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != line.data() + line.size() || length != size) {
        return false;
    }
    out.resize(size);
    return true;
}

std::string Encode(const uint8_t* data, size_t size) {
    // The length libsodium gives includes a terminating NUL, which the strlen resize drops: 42
    // bytes give 57, then 56 characters.
    std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return text;
}

void PutLe64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint64_t GetLe64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value |= uint64_t(in[i]) << (8 * i);
    }
    return value;
}

// BLAKE2b-256 over the algorithm, key id and secret key: tells a right password from a wrong
// one.
std::array<uint8_t, 32> SecretKeyChecksum(const MinisignSecretKey& secret) {
    // Unkeyed BLAKE2b with a 32-byte output over the "Ed" tag, the 8 id bytes and the 64 key bytes
    // in that order; FormatSecretKeyFile stores it and ParseSecretKey recomputes it.
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, 32);
    crypto_generichash_update(&state, kAlgorithm, 2);
    crypto_generichash_update(&state, secret.id.data(), secret.id.size());
    crypto_generichash_update(&state, secret.key.data(), secret.key.size());
    std::array<uint8_t, 32> checksum{};
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    return checksum;
}

// XORs the sealed part of a secret key with the scrypt stream of `password`.
bool ApplyPassword(uint8_t* sealed, std::string_view password, const uint8_t* salt,
                   uint64_t opsLimit, uint64_t memLimit) {
    // XOR is its own inverse, so the same call seals a key in FormatSecretKeyFile and unseals it
    // in ParseSecretKey when given the same password, 32-byte salt and limits. A failed
    // derivation, such as too little memory for memLimit, leaves `sealed` untouched.
    uint8_t stream[kSealedBytes];
    if (crypto_pwhash_scryptsalsa208sha256(stream, sizeof(stream), password.data(), password.size(),
                                           salt, opsLimit, static_cast<size_t>(memLimit)) != 0) {
        return false;
    }
    for (size_t i = 0; i < kSealedBytes; ++i) {
        sealed[i] ^= stream[i];
    }
    sodium_memzero(stream, sizeof(stream));
    return true;
}

}  // namespace

std::string KeyIdText(const KeyId& id) {
    char text[17];
    // Sixteen digits plus the NUL fill the buffer; id bytes 01 followed by seven zeros read as 1
    // and print as 0000000000000001.
    std::snprintf(text, sizeof(text), "%016" PRIX64, GetLe64(id.data()));
    return text;
}

Status ParsePublicKey(std::string_view text, MinisignPublicKey& key) {
    InitSodium();
    // Trimming first lets either a bare base64 line or a whole file be given. With an untrusted
    // comment on top, the key is the next line, and empty text yields an empty line that Decode
    // rejects.
    std::vector<std::string_view> lines = Lines(Trimmed(text));
    std::string_view line = lines.empty() ? std::string_view() : lines[0];
    if (line.substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix) {
        line = lines.size() > 1 ? lines[1] : std::string_view();
    }
    std::vector<uint8_t> bytes;
    if (!Decode(line, kPublicKeyBytes, bytes)) {
        return Status::Failed("not a minisign public key (a base64 line of 56 characters)");
    }
    if (std::memcmp(bytes.data(), kAlgorithm, 2) != 0) {
        return Status::Failed("not an Ed25519 minisign public key");
    }
    std::memcpy(key.id.data(), bytes.data() + 2, 8);
    std::memcpy(key.key.data(), bytes.data() + 10, 32);
    return {};
}

std::string PublicKeyLine(const MinisignPublicKey& key) {
    InitSodium();
    uint8_t bytes[kPublicKeyBytes];
    std::memcpy(bytes, kAlgorithm, 2);
    std::memcpy(bytes + 2, key.id.data(), 8);
    std::memcpy(bytes + 10, key.key.data(), 32);
    return Encode(bytes, sizeof(bytes));
}

std::string FormatPublicKeyFile(const MinisignPublicKey& key) {
    return std::string(kUntrustedPrefix) + "minisign public key " + KeyIdText(key.id) + "\n" +
           PublicKeyLine(key) + "\n";
}

Status ParseSignature(std::string_view text, MinisignSignature& signature) {
    InitSodium();
    std::vector<std::string_view> lines = Lines(text);
    if (lines.size() < 4) {
        return Status::Failed("a signature file has four lines; this one has " +
                              std::to_string(lines.size()));
    }
    if (lines[0].substr(0, kUntrustedPrefix.size()) != kUntrustedPrefix) {
        return Status::Failed("line 1 does not start with \"untrusted comment: \"");
    }
    std::vector<uint8_t> bytes;
    if (!Decode(lines[1], kSignatureBytes, bytes)) {
        return Status::Failed("line 2 is not a signature (base64 of 74 bytes)");
    }
    MinisignSignature parsed;
    // The tag decides how VerifySignature checks the content: "ED" over the file's BLAKE2b-512
    // digest, "Ed" over the file itself.
    if (std::memcmp(bytes.data(), kPrehashed, 2) == 0) {
        parsed.prehashed = true;
    } else if (std::memcmp(bytes.data(), kAlgorithm, 2) == 0) {
        parsed.prehashed = false;
    } else {
        return Status::Failed("line 2 names an unknown signature algorithm");
    }
    std::memcpy(parsed.keyId.data(), bytes.data() + 2, 8);
    std::memcpy(parsed.signature.data(), bytes.data() + 10, 64);
    if (lines[2].substr(0, kTrustedPrefix.size()) != kTrustedPrefix) {
        return Status::Failed("line 3 does not start with \"trusted comment: \"");
    }
    if (!Decode(lines[3], 64, bytes)) {
        return Status::Failed("line 4 is not a comment signature (base64 of 64 bytes)");
    }
    std::memcpy(parsed.commentSignature.data(), bytes.data(), 64);
    // A line ends with LF or CR LF; a comment that still ends with CR would not read back as
    // itself from the file FormatSignature writes.
    for (size_t line : {0, 2}) {
        if (!lines[line].empty() && lines[line].back() == '\r') {
            return Status::Failed("line " + std::to_string(line + 1) +
                                  " ends with a stray carriage return");
        }
    }
    parsed.untrustedComment = std::string(lines[0].substr(kUntrustedPrefix.size()));
    parsed.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
    // `signature` is written only here, so every failure above leaves the caller's object as it
    // was.
    signature = std::move(parsed);
    return {};
}

std::string FormatSignature(const MinisignSignature& signature) {
    InitSodium();
    uint8_t bytes[kSignatureBytes];
    std::memcpy(bytes, signature.prehashed ? kPrehashed : kAlgorithm, 2);
    std::memcpy(bytes + 2, signature.keyId.data(), 8);
    std::memcpy(bytes + 10, signature.signature.data(), 64);
    // Lines end with LF only, the form that ParseSignature reads back to the same comments.
    return std::string(kUntrustedPrefix) + signature.untrustedComment + "\n" +
           Encode(bytes, sizeof(bytes)) + "\n" + std::string(kTrustedPrefix) +
           signature.trustedComment + "\n" +
           Encode(signature.commentSignature.data(), signature.commentSignature.size()) + "\n";
}

std::array<uint8_t, 64> Blake2b512(std::string_view message) {
    InitSodium();
    std::array<uint8_t, 64> digest{};
    // Unkeyed, with a 64-byte output: the digest that SignMessage signs and that prehashed
    // verification checks.
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    return digest;
}

SignatureCheck VerifySignature(const MinisignPublicKey& key, const MinisignSignature& signature,
                               std::string_view message) {
    InitSodium();
    // Compared first, so a signature from another key never reaches libsodium and gets its own
    // result.
    if (signature.keyId != key.id) {
        return SignatureCheck::OtherKey;
    }
    // The comment's signature covers the content's signature too, so a signature line taken
    // from another file fails here, before the content is looked at.
    std::string covered(signature.signature.begin(), signature.signature.end());
    // The 64 signature bytes followed by the comment text with no separator, the same string that
    // SignMessage signs.
    covered += signature.trustedComment;
    if (crypto_sign_verify_detached(signature.commentSignature.data(),
                                    reinterpret_cast<const unsigned char*>(covered.data()),
                                    covered.size(), key.key.data()) != 0) {
        return SignatureCheck::CommentForged;
    }
    int verified;
    if (signature.prehashed) {
        const std::array<uint8_t, 64> digest = Blake2b512(message);
        verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                               digest.size(), key.key.data());
    } else {
        verified = crypto_sign_verify_detached(
            signature.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), key.key.data());
    }
    // Any failure of the content check, whatever its cause, is reported as ContentDiffers.
    return verified == 0 ? SignatureCheck::Good : SignatureCheck::ContentDiffers;
}

MinisignSecretKey GenerateSecretKey() {
    InitSodium();
    MinisignSecretKey secret;
    std::array<uint8_t, 32> publicKey{};
    // The public half is dropped because libsodium's 64-byte secret key holds it, and PublicKeyOf
    // takes it back out. The 8-byte id is random and independent of the key.
    KIT_ASSERT(crypto_sign_keypair(publicKey.data(), secret.key.data()) == 0);
    randombytes_buf(secret.id.data(), secret.id.size());
    return secret;
}

MinisignPublicKey PublicKeyOf(const MinisignSecretKey& secret) {
    InitSodium();
    MinisignPublicKey key;
    key.id = secret.id;
    KIT_ASSERT(crypto_sign_ed25519_sk_to_pk(key.key.data(), secret.key.data()) == 0);
    return key;
}

MinisignSignature SignMessage(const MinisignSecretKey& secret, std::string_view message,
                              std::string trustedComment, std::string untrustedComment) {
    InitSodium();
    MinisignSignature signature;
    // Always "ED", so the signed data is a 64-byte digest whatever the size of the message.
    signature.prehashed = true;
    signature.keyId = secret.id;
    signature.untrustedComment = std::move(untrustedComment);
    signature.trustedComment = std::move(trustedComment);
    const std::array<uint8_t, 64> digest = Blake2b512(message);
    crypto_sign_detached(signature.signature.data(), nullptr, digest.data(), digest.size(),
                         secret.key.data());
    std::string covered(signature.signature.begin(), signature.signature.end());
    covered += signature.trustedComment;
    crypto_sign_detached(signature.commentSignature.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                         secret.key.data());
    return signature;
}

namespace {

bool DecodeSecretKey(std::string_view text, std::vector<uint8_t>& bytes) {
    std::vector<std::string_view> lines = Lines(Trimmed(text));
    // Needs at least two lines after trimming, the first an untrusted comment and the second a
    // 158-byte blob; short-circuiting keeps Decode from running otherwise.
    return lines.size() >= 2 && lines[0].substr(0, kUntrustedPrefix.size()) == kUntrustedPrefix &&
           Decode(lines[1], kSecretKeyBytes, bytes);
}

}  // namespace

bool SecretKeyNeedsPassword(std::string_view text) {
    InitSodium();
    std::vector<uint8_t> bytes;
    return DecodeSecretKey(text, bytes) && std::memcmp(bytes.data() + 2, kScrypt, 2) == 0;
}

Status ParseSecretKey(std::string_view text, std::string_view password, MinisignSecretKey& secret) {
    InitSodium();
    std::vector<uint8_t> bytes;
    if (!DecodeSecretKey(text, bytes)) {
        return Status::Failed("not a minisign secret key file");
    }
    // Bytes 0-1 must be "Ed" and bytes 4-5 "B2"; the kdf at 2-3 is checked next.
    if (std::memcmp(bytes.data(), kAlgorithm, 2) != 0 ||
        std::memcmp(bytes.data() + 4, kChecksum, 2) != 0) {
        return Status::Failed("not an Ed25519 minisign secret key");
    }
    uint8_t* sealed = bytes.data() + kSealedOffset;
    if (std::memcmp(bytes.data() + 2, kScrypt, 2) == 0) {
        // The limits are stored little-endian at 38 and 46. The failure message gives memory in
        // MiB, so the default 1073741824 reads as 1024.
        const uint64_t opsLimit = GetLe64(bytes.data() + 38);
        const uint64_t memLimit = GetLe64(bytes.data() + 46);
        if (!ApplyPassword(sealed, password, bytes.data() + 6, opsLimit, memLimit)) {
            return Status::Failed("cannot derive the key from the password (scrypt needs " +
                                  std::to_string(memLimit >> 20) + " MiB of memory)");
        }
    } else if (std::memcmp(bytes.data() + 2, kNoKdf, 2) != 0) {
        return Status::Failed("the secret key is encrypted in a way this program does not know");
    }
    MinisignSecretKey parsed;
    // After unsealing, the id is at sealed+0, the key at +8 and the checksum at +72.
    std::memcpy(parsed.id.data(), sealed, 8);
    std::memcpy(parsed.key.data(), sealed + 8, 64);
    const std::array<uint8_t, 32> checksum = SecretKeyChecksum(parsed);
    // minisign leaves the checksum of a key without a password at zero.
    static const uint8_t kZero[32] = {};
    const bool encrypted = std::memcmp(bytes.data() + 2, kScrypt, 2) == 0;
    // sodium_memcmp takes the same time whichever bytes differ. A wrong password turns the id, key
    // and stored checksum into unrelated bytes, so the recomputed checksum does not match; an
    // all-zero stored checksum passes only for a file without a password.
    const bool right = sodium_memcmp(checksum.data(), sealed + 72, 32) == 0 ||
                       (!encrypted && sodium_memcmp(kZero, sealed + 72, 32) == 0);
    // The decoded blob now holds the plain key, so it is wiped before either return.
    sodium_memzero(bytes.data(), bytes.size());
    if (!right) {
        sodium_memzero(parsed.key.data(), parsed.key.size());
        return Status::Failed("wrong password for the secret key (or the key file is damaged)");
    }
    secret = parsed;
    sodium_memzero(parsed.key.data(), parsed.key.size());
    return {};
}

Status FormatSecretKeyFile(const MinisignSecretKey& secret, bool encrypt, std::string_view password,
                           uint64_t opsLimit, uint64_t memLimit, std::string& text) {
    InitSodium();
    // Zero-initialized, so a file without a password carries a zero salt and zero limits.
    uint8_t bytes[kSecretKeyBytes] = {};
    std::memcpy(bytes, kAlgorithm, 2);
    std::memcpy(bytes + 2, encrypt ? kScrypt : kNoKdf, 2);
    std::memcpy(bytes + 4, kChecksum, 2);
    uint8_t* sealed = bytes + kSealedOffset;
    std::memcpy(sealed, secret.id.data(), 8);
    std::memcpy(sealed + 8, secret.key.data(), 64);
    const std::array<uint8_t, 32> checksum = SecretKeyChecksum(secret);
    std::memcpy(sealed + 72, checksum.data(), 32);
    if (encrypt) {
        // A fresh 32-byte salt on each call, so the same key and password give a different file
        // each time.
        randombytes_buf(bytes + 6, 32);
        PutLe64(bytes + 38, opsLimit);
        PutLe64(bytes + 46, memLimit);
        if (!ApplyPassword(sealed, password, bytes + 6, opsLimit, memLimit)) {
            sodium_memzero(bytes, sizeof(bytes));
            return Status::Failed("cannot encrypt the key: scrypt needs " +
                                  std::to_string(memLimit >> 20) + " MiB of memory");
        }
    }
    // The untrusted comment states whether a password is needed, but SecretKeyNeedsPassword goes
    // by the kdf bytes, not by this text.
    text = std::string(kUntrustedPrefix) +
           (encrypt ? "minisign encrypted secret key" : "minisign secret key, not encrypted") +
           "\n" + Encode(bytes, sizeof(bytes)) + "\n";
    sodium_memzero(bytes, sizeof(bytes));
    return {};
}
