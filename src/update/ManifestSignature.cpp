/*
 * Decides whether a signed files.xml may be acted on, and keeps the last accepted serial on disk.
 * CheckSignedManifest goes in a fixed order: parse the key, parse the signature file, verify, then
 * read the release from the now-verified trusted comment and test it against the last serial and
 * the clock. Every refusal becomes one sentence in ManifestCheck::text that ends with
 * kNothingChanged. The serial file sits where data.dat does and holds 8 little-endian bytes;
 * LoadLastSerial and StoreLastSerial read and write it.
 */
#include "update/ManifestSignature.h"

#include <charconv>
#include <ctime>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "update/Minisign.h"
#include "update/StateFile.h"

namespace {

// The leading blank is there because this is appended straight after a sentence that already ends
// in a full stop.
constexpr const char* kNothingChanged = " Nothing was fetched or changed.";

bool ParseDecimal(std::string_view text, uint64_t& value) {
    if (text.empty()) {
        return false;
    }
    // from_chars takes no sign, blank or "0x" for an unsigned value, and a value above 2^64-1
    // gives an error. The end check refuses trailing text, so "12x" fails.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

std::string Quote(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

}  // namespace

std::string FormatReleaseComment(int64_t signedAt, const ManifestRelease& release) {
    return "timestamp:" + std::to_string(signedAt) + " serial:" + std::to_string(release.serial) +
           " expires:" + std::to_string(release.expires);
}

Status ParseReleaseComment(std::string_view comment, ManifestRelease& release) {
    bool haveSerial = false;
    bool haveExpires = false;
    ManifestRelease parsed;
    size_t at = 0;
    // Consecutive blanks give empty fields, which match neither prefix and are skipped. Once end
    // reaches the size, at passes it and the loop stops.
    while (at < comment.size()) {
        size_t end = comment.find_first_of(" \t", at);
        if (end == std::string_view::npos) {
            end = comment.size();
        }
        const std::string_view field = comment.substr(at, end - at);
        at = end + 1;
        // Fields that match neither prefix, such as "timestamp:" or minisign's "file:", are passed
        // over. Prefixes are compared case-sensitively, so "Serial:5" counts as unknown.
        for (auto [name, have] : {std::pair{std::string_view("serial:"), &haveSerial},
                                  std::pair{std::string_view("expires:"), &haveExpires}}) {
            if (field.substr(0, name.size()) != name) {
                continue;
            }
            if (*have) {
                return Status::Failed("the trusted comment gives " + std::string(name) + " twice");
            }
            uint64_t value = 0;
            // expires is stored as int64_t, so 9223372036854775808 is refused for expires: but
            // accepted for serial:.
            if (!ParseDecimal(field.substr(name.size()), value) ||
                (have == &haveExpires && value > uint64_t(INT64_MAX))) {
                return Status::Failed("the trusted comment's " + Quote(field) +
                                      " is not a decimal number");
            }
            *have = true;
            if (have == &haveSerial) {
                parsed.serial = value;
            } else {
                parsed.expires = static_cast<int64_t>(value);
            }
        }
    }
    // When both fields are absent, the message names "serial:", since haveSerial is tested first.
    if (!haveSerial || !haveExpires) {
        return Status::Failed(std::string("the trusted comment gives no ") +
                              (haveSerial ? "expires:" : "serial:") +
                              " (its form is \"timestamp:T serial:N expires:E\")");
    }
    // `release` is written only on success; after a failure the caller's value is untouched.
    release = parsed;
    return {};
}

Status ReadKeyArgument(const std::string& argument, std::string& line) {
    MinisignPublicKey key;
    Status status = ParsePublicKey(argument, key);
    // The argument is first read as a key line. Only if that fails, it has no newline and it names
    // an existing path is it read as a key file, and the file's parse error is tagged with the
    // path. Otherwise the key-line error is returned.
    if (!status.ok() && argument.find('\n') == std::string::npos && PathExists(argument)) {
        std::string text;
        status = ReadWholeFile(argument, text);
        if (status.ok()) {
            status = ParsePublicKey(text, key).About(argument);
        }
    }
    if (!status.ok()) {
        return status;
    }
    line = PublicKeyLine(key);
    return {};
}

std::string UtcText(int64_t seconds) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[64];
    // If the time cannot be broken down or formatted, the raw count is given instead, e.g.
    // "1800097358 seconds after 1970".
    if (!gmtime_r(&time, &parts) ||
        std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) {
        return std::to_string(seconds) + " seconds after 1970";
    }
    return text;
}

std::string SerialFilePath(const std::string& launcherFolder, const std::string& gamePath) {
    std::string path = StateFilePath(launcherFolder, gamePath);
    // This cuts the 8 characters of "data.dat" off StateFilePath's result: ".../game/data.dat"
    // becomes ".../game/serial.dat".
    return path.substr(0, path.size() - std::string_view("data.dat").size()) + kSerialFileName;
}

Status LoadLastSerial(const std::string& path, uint64_t& serial) {
    if (!PathExists(path)) {
        serial = 0;
        return {};
    }
    std::string bytes;
    if (Status status = ReadWholeFile(path, bytes); !status.ok()) {
        return status;
    }
    uint64_t value = 0;
    // Bytes past the eighth are ignored, and an empty file gives 0. For example, the bytes 01 02
    // give 0x0201 = 513.
    for (size_t i = 0; i < 8 && i < bytes.size(); ++i) {
        value |= uint64_t(static_cast<unsigned char>(bytes[i])) << (8 * i);
    }
    serial = value;
    return {};
}

void StoreLastSerial(const std::string& path, uint64_t serial) {
    char bytes[8];
    for (int i = 0; i < 8; ++i) {
        bytes[i] = static_cast<char>(serial >> (8 * i));
    }
    // The game executable's folder may not exist before the first pass has fetched it.
    Status status;
    // slash > 0 skips a path whose only slash is its first character, where there is no folder to
    // make.
    if (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
        status = MakeDirectories(path.substr(0, slash));
    }
    if (status.ok()) {
        status = WriteFileAtomically(path, std::string_view(bytes, 8));
    }
    if (!status.ok()) {
        throw Exception("Cannot create file \"" + path + "\". " + status.message());
    }
}

ManifestCheck CheckSignedManifest(std::string_view keyText, std::string_view manifest,
                                  std::string_view signatureFile, uint64_t lastSerial,
                                  int64_t now) {
    ManifestCheck check;
    MinisignPublicKey key;
    // The key is checked first, so a damaged setting is blamed on the settings record and never on
    // the server's files.
    if (Status status = ParsePublicKey(keyText, key); !status.ok()) {
        check.text = "The manifest key in this launcher's settings is " + status.message() +
                     ", so no update list can be verified. Brand the launcher again with "
                     "\"kitforge set --manifest-key\"." +
                     kNothingChanged;
        return check;
    }
    MinisignSignature signature;
    if (Status status = ParseSignature(signatureFile, signature); !status.ok()) {
        check.text = std::string(kSignatureName) + " is not a signature file: " + status.message() +
                     "." + kNothingChanged;
        return check;
    }
    switch (VerifySignature(key, signature, manifest)) {
        case SignatureCheck::Good:
            break;
        case SignatureCheck::OtherKey:
            check.text = "files.xml is signed with key " + KeyIdText(signature.keyId) +
                         ", not with this launcher's key " + KeyIdText(key.id) + "." +
                         kNothingChanged;
            return check;
        case SignatureCheck::CommentForged:
            check.text =
                "The signature of files.xml has been altered: its trusted comment "
                "does not verify with this launcher's key." +
                std::string(kNothingChanged);
            return check;
        // This is the only refusal with a verdict of its own; every other return keeps the default
        // Refused.
        case SignatureCheck::ContentDiffers:
            check.verdict = ManifestVerdict::ContentDiffers;
            check.text =
                "files.xml does not match its signature. If the server was publishing "
                "just now, the next check will find them matching; otherwise the "
                "update list has been tampered with." +
                std::string(kNothingChanged);
            return check;
    }
    ManifestRelease release;
    // The release is read only after VerifySignature returned Good, so the serial and expiry come
    // from signed text.
    if (Status status = ParseReleaseComment(signature.trustedComment, release); !status.ok()) {
        check.text =
            "The signed update list cannot be dated: " + status.message() + "." + kNothingChanged;
        return check;
    }
    // An equal serial passes, so the same list can be fetched again. An expiry equal to `now` is
    // already refused.
    if (release.serial < lastSerial) {
        check.text = "files.xml has serial " + std::to_string(release.serial) +
                     ", older than serial " + std::to_string(lastSerial) +
                     " that this launcher has already accepted: an old update list is being "
                     "served again." +
                     kNothingChanged;
        return check;
    }
    if (release.expires <= now) {
        check.text = "files.xml (serial " + std::to_string(release.serial) + ") expired on " +
                     UtcText(release.expires) +
                     "; the server has not published a fresh signed update list." + kNothingChanged;
        return check;
    }
    check.verdict = ManifestVerdict::Accepted;
    check.release = release;
    return check;
}
