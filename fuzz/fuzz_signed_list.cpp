// A signed update list as a launcher with a manifest key receives it: files.xml.minisig read
// and checked against files.xml with the launcher's key, the release read from its trusted
// comment, and the list parsed demanding a sha256 on every entry.
//
// Input: the signature file, a zero byte, then the list. Without a zero byte the whole input
// is the signature of an empty list.
//
// Checks: a list is accepted only when the key verifies both its signatures and its trusted
// comment names a serial at or above the last one and an expiry after now; a signature that
// reads back writes out as a file that reads to the same fields.

#include <ctime>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "update/Manifest.h"
#include "update/ManifestSignature.h"
#include "update/Minisign.h"

namespace {

// The key of the seed corpus (a key pair that minisign -G -W made for it).
constexpr const char* kKey = "RWSfgH1mFMD1WgwPRvbwI73QCQGxz3RKgw+egz91Mb7LM9TnChN5PP/7";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SilenceMessageBoxes();
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    const std::string_view signatureFile = input.substr(0, zero);
    const std::string_view list =
        zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

    MinisignSignature signature;
    const bool readable = ParseSignature(signatureFile, signature).ok();
    if (readable) {
        MinisignSignature again;
        FuzzCheck(ParseSignature(FormatSignature(signature), again).ok() &&
                      again.trustedComment == signature.trustedComment &&
                      again.signature == signature.signature &&
                      again.commentSignature == signature.commentSignature &&
                      again.keyId == signature.keyId && again.prehashed == signature.prehashed,
                  "a signature that was read writes out as the same signature");
    }

    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const uint64_t lastSerial = 7;
    ManifestCheck check = CheckSignedManifest(kKey, list, signatureFile, lastSerial, now);
    if (check.verdict == ManifestVerdict::Accepted) {
        MinisignPublicKey key;
        ManifestRelease release;
        FuzzCheck(readable && ParsePublicKey(kKey, key).ok() &&
                      VerifySignature(key, signature, list) == SignatureCheck::Good &&
                      ParseReleaseComment(signature.trustedComment, release).ok() &&
                      release.serial >= lastSerial && release.expires > now &&
                      release.serial == check.release.serial,
                  "only a list that the key verifies, of a current release, is accepted");
        std::string body(list);
        FileSet set = MakeFileSet();
        File self;
        if (ParseManifestInPlace(body, set, self, true)) {
            for (const File& entry : set) {
                FuzzCheck(entry.hasSha256, "every entry of an accepted list has its SHA-256");
            }
        }
    } else {
        FuzzCheck(!check.text.empty(), "a refusal says why");
    }
    return 0;
}
