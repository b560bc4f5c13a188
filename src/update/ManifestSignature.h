#pragma once
// Signed update lists: what a launcher that carries a manifest key (settings record) demands
// of files.xml before it acts on it. The list comes with "files.xml.minisig", a minisign
// signature (Minisign.h) whose trusted comment names the list's release:
//
//   trusted comment: timestamp:1797505358 serial:1797505358 expires:1800097358
//
// fields separated by blanks, in any order; "serial:" (decimal, 64 bits) and "expires:"
// (seconds since 1970, UTC) must each be there once, others ("timestamp:", minisign's own
// "file:" and "hashed") are passed over. A launcher refuses a list whose serial is lower than
// the last one it accepted, kept in "serial.dat" beside data.dat (8 bytes, little-endian),
// and a list whose expiry has passed.
//
// A launcher without a key never calls any of this.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Status.h"

inline constexpr const char* kSignatureName = "files.xml.minisig";
inline constexpr const char* kSerialFileName = "serial.dat";

struct ManifestRelease {
    uint64_t serial = 0;
    int64_t expires = 0;  // seconds since 1970, UTC
};

// "timestamp:T serial:N expires:E", T being when it was signed.
std::string FormatReleaseComment(int64_t signedAt, const ManifestRelease& release);
// Fails, naming the field, when the comment lacks serial or expires, or gives one of them
// twice or not as a decimal number.
Status ParseReleaseComment(std::string_view comment, ManifestRelease& release);

// A manifest key given on a command line: a public key's base64 line, or the path of a public
// key file (as minisign -G and mkpatch keygen write them). On success `line` is the key's
// base64 line, the form the settings record carries.
Status ReadKeyArgument(const std::string& argument, std::string& line);

// "YYYY-MM-DD HH:MM:SS UTC".
std::string UtcText(int64_t seconds);

// launcherFolder + folder part of gamePath + "serial.dat", as StateFilePath places data.dat.
std::string SerialFilePath(const std::string& launcherFolder, const std::string& gamePath);
// The last serial accepted: 0 when there is no file; read like data.dat (a short file fills
// the low bytes). Fails, naming the path, when the file exists but cannot be read.
Status LoadLastSerial(const std::string& path, uint64_t& serial);
// Writes `serial` atomically. Raises an Exception naming the path when it cannot.
void StoreLastSerial(const std::string& path, uint64_t serial);

enum class ManifestVerdict {
    Accepted,
    Refused,
    // Signed with the launcher's key, but for other content: the server may have been
    // publishing between the two requests, so the pair is worth fetching once more.
    ContentDiffers,
};

struct ManifestCheck {
    ManifestVerdict verdict = ManifestVerdict::Refused;
    std::string text;  // why it was not accepted, for the box
    ManifestRelease release;
};

// Checks the update list `manifest` against the signature file `signatureFile` with the
// manifest key `keyText` (the settings record's base64 line), the serial accepted last and
// the clock. Nothing is trusted before the key has verified it: the release is read only from
// a trusted comment whose signature holds.
ManifestCheck CheckSignedManifest(std::string_view keyText, std::string_view manifest,
                                  std::string_view signatureFile, uint64_t lastSerial, int64_t now);
