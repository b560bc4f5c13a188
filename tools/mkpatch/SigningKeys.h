#pragma once
// mkpatch's side of signed update lists: loading the secret key that --sign names, and
// `mkpatch keygen`, which writes a key pair in minisign's file formats (Minisign.h).
//
// A password is read from --password-file when one is given (its first line), else from the
// terminal without echo, else (stdin not a terminal) as one line from stdin, as minisign reads
// it.

#include <string>

#include "platform/Status.h"
#include "update/Minisign.h"

// Reads the secret key file `path`, asking for its password when it is encrypted. Fails, naming
// the path, for an unreadable file, a wrong password or a file that is no secret key.
Status LoadSigningKey(const std::string& path, const std::string& passwordFile,
                      MinisignSecretKey& secret);

struct KeygenOptions {
    std::string publicKeyFile = "manifest.pub";
    std::string secretKeyFile = "manifest.key";
    std::string passwordFile;  // empty: ask (twice on a terminal)
    bool unencrypted = false;
    bool force = false;  // replace existing files
    // scrypt's cost for the encrypted key (minisign's own unless a test asks for less).
    uint64_t opsLimit = kKeyOpsLimit;
    uint64_t memLimit = kKeyMemLimit;
};

// Writes a new key pair: the secret key (mode 0600, created exclusively unless `force`), then
// the public key. Prints the public key line and what to do with it on stdout, warnings on
// stderr. Returns the exit status: 0 written, 1 failed (the reason on stderr).
int KeygenCommand(const KeygenOptions& options);
