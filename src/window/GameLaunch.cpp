/*
 * Starts the game for the launcher window. The configured path is resolved, and nothing is started
 * when it is the launcher's own file. Otherwise a fresh launch token goes into the environment,
 * the file is made executable and started detached, through wine when its first two bytes mark a
 * Windows program. LaunchToken builds the token from a tick count and two random draws.
 */
#include "window/GameLaunch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/FileIo.h"
#include "platform/GamePath.h"
#include "platform/Process.h"

namespace {

// The largest number the token's random groups take.
constexpr uint32_t kRandomRange = 2147483647;

// Compares device and inode, so another path or link to the same file matches; false when either
// file cannot be examined, so a missing game is never taken for the launcher.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa;
    struct stat sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Adds execute permission wherever the file may be read. Failures are left to the start,
// which then names the reason.
void MakeExecutable(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return;
    }
    const mode_t mode = st.st_mode & 07777;
    // Each read bit shifted two places becomes the matching execute bit: 0644 gives 0644 | 0111 =
    // 0755, and 0600 gives 0700.
    const mode_t wanted = mode | ((mode & 0444) >> 2);
    if (wanted != mode) {
        ::chmod(path.c_str(), wanted);
    }
}

bool IsWindowsProgram(const std::string& path) {
    FileHandle file;
    // False when the file cannot be opened or holds fewer than two bytes.
    char head[2] = {};
    return OpenForRead(path, file).ok() && ReadSome(file, head, sizeof(head)) == 2 &&
           head[0] == 'M' && head[1] == 'Z';
}

}  // namespace

std::string LaunchToken(uint32_t t, uint32_t b, uint32_t c) {
    char text[25];
    // For t = 0x10, b = 1, c = 2 this gives "00000001", "00000011" and "00000002" joined; the 24
    // digits plus the terminator fill the 25 bytes.
    std::snprintf(text, sizeof(text), "%08X%08X%08X", b, b ^ t, c);
    return text;
}

std::string NewLaunchToken() {
    const uint32_t t = TickCount();
    const uint32_t b = SystemRandom(kRandomRange);
    const uint32_t c = SystemRandom(kRandomRange);
    return LaunchToken(t, b, c);
}

GameStart StartGame(const std::string& launcherFolder, const std::u16string& gamePath,
                    const std::string& launcherFile) {
    GameStart start;
    start.path = ResolveConfiguredPath(launcherFolder, gamePath);
    if (!launcherFile.empty() && SameFile(start.path, launcherFile)) {
        start.outcome = GameStart::Outcome::IsLauncher;
        return start;
    }
    ::setenv(kLaunchTokenVariable, NewLaunchToken().c_str(), 1);

    MakeExecutable(start.path);
    std::string program = start.path;
    std::vector<std::string> argv = {start.path};
    if (IsWindowsProgram(start.path)) {
        const char* named = std::getenv("WINE");
        // An empty WINE counts as unset.
        const std::string wine = named && *named ? named : "wine";
        program = FindOnPath(wine);
        if (program.empty()) {
            start.problem = start.path + ": a Windows program needs wine (" + wine +
                            " was not found; install wine or name it in WINE)";
            return start;
        }
        argv = {program, start.path};
    }
    // A non-zero result is an errno value. On both failure returns the outcome stays Failed, its
    // default.
    if (int error = SpawnDetached(program, argv); error != 0) {
        start.problem = Status::FromErrno(error, start.path).ToString();
        return start;
    }
    start.outcome = GameStart::Outcome::Started;
    return start;
}
