// Keys and signatures in minisign's formats, and the release a signed list's trusted comment
// names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "update/ManifestSignature.h"
#include "update/Minisign.h"

namespace {

using ::testing::HasSubstr;

// Files the stock minisign 0.11 wrote: a key pair made with -G -W, and signatures of "hello\n"
// made with -S (prehashed) and -S -l (legacy).
const std::string kPublicKeyFile =
    "untrusted comment: minisign public key 5AF5C014667D809F\n"
    "RWSfgH1mFMD1WgwPRvbwI73QCQGxz3RKgw+egz91Mb7LM9TnChN5PP/7\n";
const std::string kSecretKeyFile =
    "untrusted comment: minisign encrypted secret key\n"
    "RWQAAEIyAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAn4B9ZhTA9Vqs/0B5nyz6"
    "Pcn/6+jBEHgiG4+O4ixOx8iutyLAS3krOQwPRvbwI73QCQGxz3RKgw+egz91Mb7LM9TnChN5PP/7AAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAA=\n";
const std::string kMessage = "hello\n";
const std::string kSignatureFile =
    "untrusted comment: signature from minisign secret key\n"
    "RUSfgH1mFMD1Wrww81m+UOxLihGHgIu3IoEWwFY03W3LhIYppmbuiago12eT4oJdsRcjnKfvB5w/"
    "kSvGWtnwOfrelqNT4K2"
    "+IQA=\n"
    "trusted comment: timestamp:1797500000 serial:7 expires:1797600000\n"
    "LKkL2SfGWMN0Nv9sZcucTc+x/UGNxmJUBVJ2GAh2fqVSJlbxJRipT9b97+BcVnnn1WhCkMkP/tMJHSLZhslSCg==\n";
const std::string kLegacySignatureFile =
    "untrusted comment: signature from minisign secret key\n"
    "RWSfgH1mFMD1WotK6POrUT5stD83jcF2Ecygf5xfI44QAoZufm5xdGEn+TrC+j1MhdRJzSHqyB+0COPZPQiAeKlnnXdWNs"
    "cQ6A0=\n"
    "trusted comment: legacy\n"
    "GTLq1L5HCnkGtw2WyyhJdsAsb1fqLIBoFohlPgrLSiFhxVNYzy3pr/bz8C+IVOOheotcyV1+uWe4AnVRM4YoBg==\n";

// Parses kPublicKeyFile. A failed parse is recorded by EXPECT_TRUE but does not stop the test: the
// default-constructed key is still returned, and the checks that use it fail on their own.
MinisignPublicKey StockKey() {
    MinisignPublicKey key;
    EXPECT_TRUE(ParsePublicKey(kPublicKeyFile, key).ok());
    return key;
}

// Same pattern as StockKey, but it keeps the Status so the failure message carries its ToString
// text. The default signature is returned on failure.
MinisignSignature Parsed(const std::string& text) {
    MinisignSignature signature;
    Status status = ParseSignature(text, signature);
    EXPECT_TRUE(status.ok()) << status.ToString();
    return signature;
}

TEST(MinisignTest, FilesOfTheStockToolAreReadAndWrittenAlike) {
    MinisignPublicKey key = StockKey();
    EXPECT_EQ(KeyIdText(key.id), "5AF5C014667D809F");
    EXPECT_EQ(FormatPublicKeyFile(key), kPublicKeyFile);
    MinisignPublicKey fromLine;
    // A bare key line with leading spaces and no untrusted-comment line is accepted. It must give
    // the same key bytes as the full two-line file.
    ASSERT_TRUE(
        ParsePublicKey("  RWSfgH1mFMD1WgwPRvbwI73QCQGxz3RKgw+egz91Mb7LM9TnChN5PP/7\n", fromLine)
            .ok());
    EXPECT_EQ(fromLine.key, key.key);

    MinisignSignature signature = Parsed(kSignatureFile);
    EXPECT_TRUE(signature.prehashed);
    EXPECT_EQ(signature.trustedComment, "timestamp:1797500000 serial:7 expires:1797600000");
    // The round trip must be byte-exact, so any change to how FormatSignature orders lines or
    // writes comments breaks this check.
    EXPECT_EQ(FormatSignature(signature), kSignatureFile);
    EXPECT_EQ(VerifySignature(key, signature, kMessage), SignatureCheck::Good);
    // The legacy signature reports prehashed as false yet verifies Good with the same key, so
    // VerifySignature has to handle both modes.
    MinisignSignature legacy = Parsed(kLegacySignatureFile);
    EXPECT_FALSE(legacy.prehashed);
    EXPECT_EQ(VerifySignature(key, legacy, kMessage), SignatureCheck::Good);

    // Its unencrypted secret key signs what the public key verifies.
    EXPECT_FALSE(SecretKeyNeedsPassword(kSecretKeyFile));
    MinisignSecretKey secret;
    ASSERT_TRUE(ParseSecretKey(kSecretKeyFile, "", secret).ok());
    EXPECT_EQ(PublicKeyOf(secret).key, key.key);
    // A signature made by our parser's secret key must verify under the stock public key. This
    // ties ParseSecretKey, PublicKeyOf and SignMessage to the stock tool's files.
    MinisignSignature ours = SignMessage(secret, "other content", "c", "u");
    EXPECT_EQ(VerifySignature(key, ours, "other content"), SignatureCheck::Good);
}

TEST(MinisignTest, EveryChangeToASignedPairIsCaught) {
    const MinisignPublicKey key = StockKey();
    const MinisignSignature good = Parsed(kSignatureFile);
    // A freshly generated key has a key id different from the stock key's. Its signatures
    // therefore come back as OtherKey unless their id is rewritten.
    const MinisignSecretKey other = GenerateSecretKey();
    struct Case {
        const char* what;
        std::string message;
        MinisignSignature signature;
        SignatureCheck expected;
    };
    MinisignSignature comment = good;
    comment.trustedComment = "timestamp:1797500000 serial:8 expires:1797600000";
    MinisignSignature signatureByte = good;
    // Flipping one bit of the message signature yields CommentForged, not ContentDiffers, as the
    // case table below expects.
    signatureByte.signature[5] ^= 1;
    MinisignSignature commentByte = good;
    commentByte.commentSignature[63] ^= 0x80;
    MinisignSignature otherKey = SignMessage(other, kMessage, good.trustedComment, "");
    MinisignSignature otherKeyClaimingOurs = otherKey;
    // The foreign signature is relabelled with the stock id. The id check then passes, so the
    // failure surfaces as CommentForged instead of OtherKey.
    otherKeyClaimingOurs.keyId = key.id;
    MinisignSignature untrusted = good;
    untrusted.untrustedComment = "anything at all";
    // Only a changed message gives ContentDiffers, and only an unknown key id gives OtherKey. Any
    // altered signature byte, comment byte or trusted comment gives CommentForged, and the
    // untrusted comment is not checked at all.
    const Case cases[] = {
        {"a byte of the content", "hellp\n", good, SignatureCheck::ContentDiffers},
        {"the content cut", "hello", good, SignatureCheck::ContentDiffers},
        {"the trusted comment", kMessage, comment, SignatureCheck::CommentForged},
        {"a byte of the signature", kMessage, signatureByte, SignatureCheck::CommentForged},
        {"a byte of the comment signature", kMessage, commentByte, SignatureCheck::CommentForged},
        {"another key", kMessage, otherKey, SignatureCheck::OtherKey},
        {"another key under our id", kMessage, otherKeyClaimingOurs, SignatureCheck::CommentForged},
        {"the untrusted comment (not covered)", kMessage, untrusted, SignatureCheck::Good},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VerifySignature(key, c.signature, c.message), c.expected) << c.what;
    }
}

TEST(MinisignTest, MalformedFilesAreRefusedWithTheirFault) {
    // Each base64 line is checked against its position: the line-4 text in slot 2, or the line-2
    // text in slot 4, is refused with the name of that slot.
    const std::string line2 =
        "RUSfgH1mFMD1Wrww81m+UOxLihGHgIu3IoEWwFY03W3LhIYppmbuiago12eT4oJdsRcjnKfvB5w/"
        "kSvGWtnwOfrelqNT4K2"
        "+IQA=\n";
    const std::string line4 =
        "LKkL2SfGWMN0Nv9sZcucTc+x/UGNxmJUBVJ2GAh2fqVSJlbxJRipT9b97+BcVnnn1WhCkMkP/"
        "tMJHSLZhslSCg==\n";
    // Each malformed text must fail with a message naming the fault. Empty input and an HTML page
    // fail the line-count check before any single line is judged.
    struct Case {
        std::string text;
        const char* fault;
    } cases[] = {
        {"", "four lines"},
        {"<html>404</html>\n", "four lines"},
        {"comment\n" + line2 + "trusted comment: x\n" + line4, "line 1"},
        {"untrusted comment: u\nnot base64!\ntrusted comment: x\n" + line4, "line 2"},
        {"untrusted comment: u\n" + line4 + "trusted comment: x\n" + line4, "line 2"},
        {"untrusted comment: u\n" + line2 + "comment: x\n" + line4, "line 3"},
        {"untrusted comment: u\n" + line2 + "trusted comment: x\n" + line2, "line 4"},
        {"untrusted comment: u\r\r\n" + line2 + "trusted comment: x\n" + line4, "line 1"},
        {"untrusted comment: u\n" + line2 + "trusted comment: x\r\r\n" + line4, "line 3"},
    };
    for (const Case& c : cases) {
        MinisignSignature signature;
        Status status = ParseSignature(c.text, signature);
        EXPECT_FALSE(status.ok()) << c.text;
        EXPECT_THAT(status.message(), HasSubstr(c.fault)) << c.text;
    }
    // The same signature with CR LF line ends reads the same.
    std::string crlf;
    // Every LF becomes CR LF, e.g. "x: y\n" becomes "x: y\r\n". One CR per line is accepted, while
    // the cases above with two CRs are refused.
    for (char ch : kSignatureFile) {
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    EXPECT_EQ(VerifySignature(StockKey(), Parsed(crlf), kMessage), SignatureCheck::Good);

    MinisignPublicKey key;
    // Refused in turn: empty text, a truncated line, a comment with no key line, the stock key
    // line with its leading characters changed, and a signature line.
    for (const std::string& text :
         {std::string(), std::string("RWQ"), std::string("untrusted comment: x\n"),
          std::string("RUSfgH1mFMD1WgwPRvbwI73QCQGxz3RKgw+egz91Mb7LM9TnChN5PP/7"),  // "ED"
          line4}) {
        EXPECT_FALSE(ParsePublicKey(text, key).ok()) << text;
    }
}

TEST(MinisignTest, AnEncryptedSecretKeyOpensOnlyWithItsPassword) {
    const MinisignSecretKey secret = GenerateSecretKey();
    std::string text;
    // scrypt at a small cost: the format is the same whatever the cost.
    ASSERT_TRUE(FormatSecretKeyFile(secret, true, "right", 1 << 15, 1 << 24, text).ok());
    EXPECT_TRUE(SecretKeyNeedsPassword(text));
    MinisignSecretKey read;
    ASSERT_TRUE(ParseSecretKey(text, "right", read).ok());
    EXPECT_EQ(read.id, secret.id);
    EXPECT_EQ(read.key, secret.key);
    // read still holds the key from the previous successful parse, so only the failure message is
    // checked here.
    Status wrong = ParseSecretKey(text, "wrong", read);
    EXPECT_THAT(wrong.message(), HasSubstr("wrong password"));

    // The unencrypted form is written with an empty password and zero costs. Afterwards it reports
    // needing no password and opens with an empty one.
    ASSERT_TRUE(FormatSecretKeyFile(secret, false, "", 0, 0, text).ok());
    EXPECT_FALSE(SecretKeyNeedsPassword(text));
    ASSERT_TRUE(ParseSecretKey(text, "", read).ok());
    EXPECT_EQ(read.key, secret.key);
    // A public key file must not parse as a secret key, even with an empty password.
    EXPECT_FALSE(ParseSecretKey(kPublicKeyFile, "", read).ok());
}

// Fields may come in any order, separated by spaces or tabs, and unknown fields are skipped. The
// serial covers the full uint64 range: 18446744073709551615 parses to UINT64_MAX.
TEST(ReleaseCommentTest, SerialAndExpiryAmongOtherFields) {
    struct Case {
        const char* comment;
        uint64_t serial;
        int64_t expires;
    } accepted[] = {
        {"timestamp:1797505358 serial:1797505358 expires:1800097358", 1797505358, 1800097358},
        {"expires:5 serial:4", 4, 5},
        {"timestamp:1\tfile:files.xml\thashed\tserial:18446744073709551615\texpires:9", UINT64_MAX,
         9},
    };
    for (const Case& c : accepted) {
        ManifestRelease release;
        Status status = ParseReleaseComment(c.comment, release);
        ASSERT_TRUE(status.ok()) << c.comment << ": " << status.ToString();
        EXPECT_EQ(release.serial, c.serial) << c.comment;
        EXPECT_EQ(release.expires, c.expires) << c.comment;
    }
    // The timestamp is written first, then the serial and expiry from the release, separated by
    // single spaces.
    EXPECT_EQ(FormatReleaseComment(1, {2, 3}), "timestamp:1 serial:2 expires:3");

    // Refused: a missing serial or expiry, a repeated serial, trailing or absent digits, a sign, a
    // serial one past UINT64_MAX, an expiry one past INT64_MAX, and a comma used as a separator.
    for (const char* refused : {
             "timestamp:1797500000\tfile:files.xml\thashed",  // minisign's default
             "serial:4",
             "expires:4",
             "serial:4 expires:5 serial:6",
             "serial:4x expires:5",
             "serial: expires:5",
             "serial:-4 expires:5",
             "serial:18446744073709551616 expires:5",
             "serial:4 expires:9223372036854775808",
             "serial:4,expires:5",
         }) {
        ManifestRelease release;
        EXPECT_FALSE(ParseReleaseComment(refused, release).ok()) << refused;
    }
}

}  // namespace
