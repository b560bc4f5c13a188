/*
 * Finds, reads and writes data.dat, which holds one timestamp as the 8 bytes of a little-endian
 * double. StateFilePath puts the file in the game executable's folder. LoadLastTimestamp accepts a
 * missing or short file. StoreLastTimestamp replaces the file atomically and only then updates the
 * caller's value.
 */
#include "update/StateFile.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/Exception.h"
#include "platform/FileIo.h"
#include "platform/GamePath.h"
#include "platform/Text.h"

static_assert(sizeof(double) == 8, "data.dat holds an 8-byte double");

namespace {

// The format is little-endian whatever the machine.
void ToLittleEndian(double value, unsigned char out[8]) {
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<unsigned char>(bits >> (8 * i));
    }
}

double FromLittleEndian(const unsigned char in[8]) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits |= uint64_t(in[i]) << (8 * i);
    }
    double value;
    std::memcpy(&value, &bits, 8);
    return value;
}

}  // namespace

std::string StateFilePath(const std::string& launcherFolder, const std::string& gamePath) {
    std::u16string game = Utf8ToUtf16(gamePath);
    // Either separator counts. "bin/game.exe" gives the folder "bin", resolved under
    // launcherFolder; "game.exe" alone uses launcherFolder itself.
    size_t slash = game.find_last_of(u"\\/");
    if (slash == std::u16string::npos) {
        return JoinPath(launcherFolder, "data.dat");
    }
    return JoinPath(ResolveConfiguredPath(launcherFolder, game.substr(0, slash)), "data.dat");
}

Status LoadLastTimestamp(const std::string& path, double& lastTimestamp) {
    // With no file the function returns success and leaves lastTimestamp untouched.
    if (!PathExists(path)) {
        return {};
    }
    FileHandle file;
    if (Status status = OpenForRead(path, file); !status.ok()) {
        return status;
    }
    // The buffer is zero-filled, so a short file leaves its missing high bytes at 0. The loop
    // stops at end of file or after 8 bytes, so later bytes are never read.
    unsigned char buffer[8] = {};
    size_t have = 0;
    while (have < sizeof(buffer)) {
        long n = ReadSome(file, buffer + have, sizeof(buffer) - have);
        if (n < 0) {
            return Status::FromErrno(errno, path);
        }
        if (n == 0) {
            break;
        }
        have += static_cast<size_t>(n);
    }
    lastTimestamp = FromLittleEndian(buffer);
    return {};
}

void StoreLastTimestamp(const std::string& path, double value, double& lastTimestamp) {
    unsigned char bytes[8];
    ToLittleEndian(value, bytes);
    // The write happens first; on failure the throw names the path and leaves lastTimestamp as it
    // was.
    Status status = WriteFileAtomically(path, std::string_view(reinterpret_cast<char*>(bytes), 8));
    if (!status.ok()) {
        throw Exception("Cannot create file \"" + path + "\". " + status.message());
    }
    lastTimestamp = value;
}
