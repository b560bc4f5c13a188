/*
 * Reads signing passwords and secret keys, and writes new key pairs. A password comes from the
 * first line of a password file when one is named, otherwise from one stdin line, read without
 * echo when stdin is a terminal. LoadSigningKey reads the key file and asks for a password only
 * when SecretKeyNeedsPassword says the key needs one; it then hands both to ParseSecretKey.
 * KeygenCommand generates a key, writes the secret file exclusively with mode 0600, and only then
 * writes the public file. Buffers that held a password, key text or secret key are wiped with
 * sodium_memzero once they are no longer needed.
 */
#include "mkpatch/SigningKeys.h"

#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "platform/FileIo.h"

namespace {

// Ends the password at the first line end.
std::string FirstLine(const std::string& text) {
    // Without a newline, find returns npos, so substr keeps the whole text. "pw\r\nrest" becomes
    // "pw" once the CR is dropped below.
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// One line from stdin; without echo when stdin is a terminal (the prompt then goes to stderr).
bool ReadLineFromStdin(const std::string& prompt, std::string& line) {
    // Only a terminal gets the prompt and the echo change; piped input is read silently. The
    // prompt goes to stderr, so stdout is left for the command's own output.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        std::fprintf(stderr, "%s", prompt.c_str());
        std::fflush(stderr);
        if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
            termios quiet = saved;
            // Clearing ECHO hides the typed characters. TCSAFLUSH also discards input that was
            // typed before the prompt appeared.
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    // A failed read (end of input) still goes through the terminal restore below before false is
    // returned.
    const bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so this newline ends the prompt line.
        std::fprintf(stderr, "\n");
    }
    // getline keeps the CR of a CR LF line ending; it is dropped here as FirstLine does.
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return got;
}

Status ReadPassword(const std::string& passwordFile, const std::string& prompt, bool confirm,
                    std::string& password) {
    // A password file takes precedence over stdin and is never confirmed. Its whole text is wiped
    // after the first line is copied out.
    if (!passwordFile.empty()) {
        std::string text;
        if (Status status = ReadWholeFile(passwordFile, text); !status.ok()) {
            return status;
        }
        password = FirstLine(text);
        sodium_memzero(text.data(), text.size());
        return {};
    }
    if (!ReadLineFromStdin(prompt, password)) {
        return Status::Failed("no password given (stdin ended)");
    }
    // Confirmation is asked only on a terminal. Piped input supplies exactly one line, so a script
    // can feed the password once.
    if (confirm && ::isatty(STDIN_FILENO) == 1) {
        std::string again;
        ReadLineFromStdin("Password (again): ", again);
        const bool same = again == password;
        sodium_memzero(again.data(), again.size());
        if (!same) {
            return Status::Failed("the two passwords differ");
        }
    }
    return {};
}

// Creates `path` with mode 0600 (replacing it only with `force`) and writes `text` to disk.
Status WritePrivateFile(const std::string& path, const std::string& text, bool force) {
    // With force, the old file is removed first so that the O_EXCL open below can still succeed. A
    // file that does not exist (ENOENT) is not an error.
    if (force && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Status::FromErrno(errno, path);
    }
    // O_EXCL makes open fail on any existing path, including a symlink. The key therefore goes
    // only into a file that this call created.
    FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.IsOpen()) {
        return errno == EEXIST ? Status::Failed("exists already (--force replaces it)", path)
                               : Status::FromErrno(errno, path);
    }
    size_t written = 0;
    Status status = WriteAll(file, text.data(), text.size(), written).About(path);
    // fsync runs before close, so a reported success means the key reached the disk.
    if (status.ok() && ::fsync(file.Fd()) != 0) {
        status = Status::FromErrno(errno, path);
    }
    if (status.ok()) {
        status = file.Close().About(path);
    }
    // Any failure after the file was created removes the partial file. Failures at open return
    // earlier and leave an existing file in place.
    if (!status.ok()) {
        ::unlink(path.c_str());
    }
    return status;
}

}  // namespace

Status LoadSigningKey(const std::string& path, const std::string& passwordFile,
                      MinisignSecretKey& secret) {
    std::string text;
    if (Status status = ReadWholeFile(path, text); !status.ok()) {
        return status;
    }
    std::string password;
    // An unencrypted key is parsed with an empty password and no prompt.
    if (SecretKeyNeedsPassword(text)) {
        if (Status status =
                ReadPassword(passwordFile, "Password for " + path + ": ", false, password);
            !status.ok()) {
            return std::move(status).About(path);
        }
    }
    Status status = ParseSecretKey(text, password, secret).About(path);
    sodium_memzero(password.data(), password.size());
    sodium_memzero(text.data(), text.size());
    return status;
}

int KeygenCommand(const KeygenOptions& options) {
    auto fail = [](const Status& status) {
        std::fprintf(stderr, "mkpatch keygen: %s\n", status.ToString().c_str());
        return 1;
    };
    // Both paths are checked before anything is written, so an existing public key stops the run
    // before a secret key file is created.
    if (!options.force) {
        for (const std::string& path : {options.secretKeyFile, options.publicKeyFile}) {
            if (PathExists(path)) {
                return fail(Status::Failed("exists already (--force replaces it)", path));
            }
        }
    }
    std::string password;
    if (!options.unencrypted) {
        if (Status status =
                ReadPassword(options.passwordFile, "Password for the new key: ", true, password);
            !status.ok()) {
            return fail(status);
        }
        // Reached only for an encrypted key. With --unencrypted the password stays empty on
        // purpose.
        if (password.empty()) {
            return fail(Status::Failed(
                "an empty password protects nothing; give one, or --unencrypted for a key "
                "without a password"));
        }
    }
    MinisignSecretKey secret = GenerateSecretKey();
    std::string text;
    Status status = FormatSecretKeyFile(secret, !options.unencrypted, password, options.opsLimit,
                                        options.memLimit, text);
    // The password is wiped right after formatting, whether or not formatting succeeded.
    sodium_memzero(password.data(), password.size());
    if (status.ok()) {
        status = WritePrivateFile(options.secretKeyFile, text, options.force);
    }
    sodium_memzero(text.data(), text.size());
    // The public key is derived before the secret is wiped. It is written only after the secret
    // key file was written.
    const MinisignPublicKey key = PublicKeyOf(secret);
    sodium_memzero(secret.key.data(), secret.key.size());
    if (status.ok()) {
        status = WriteFileAtomically(options.publicKeyFile, FormatPublicKeyFile(key));
    }
    if (!status.ok()) {
        return fail(status);
    }
    if (options.unencrypted) {
        std::fprintf(stderr,
                     "mkpatch keygen: warning: %s is NOT encrypted: anyone who can read it can "
                     "sign update lists that every launcher with this key installs. Keep it "
                     "off the update server.\n",
                     options.secretKeyFile.c_str());
    }
    std::printf("secret key: %s (key id %s)\npublic key: %s\n\n%s\n\n",
                options.secretKeyFile.c_str(), KeyIdText(key.id).c_str(),
                options.publicKeyFile.c_str(), PublicKeyLine(key).c_str());
    std::printf(
        "Brand the launchers with it:  kitforge set LAUNCHER --manifest-key %s\n"
        "Publish signed lists with:    mkpatch --sign %s GAME_DIR REPO_DIR\n",
        options.publicKeyFile.c_str(), options.secretKeyFile.c_str());
    return 0;
}
