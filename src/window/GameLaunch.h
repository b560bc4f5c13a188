#pragma once
// Starting the game: the launch token in the environment, the game executable started
// detached from the launcher.
//
// The token is three groups of 8 upper-case hexadecimal digits: b, b XOR t and c, where t is
// the tick count (TickCount, milliseconds since boot as 32 bits) read just before b is drawn,
// and b and c are drawn from the system's random source, each from 0 to 2147483646. It goes
// into the environment variable __brisvane__ of the launcher's own process, which the game
// inherits.
//
// Main thread only (it changes the process's environment).

#include <cstdint>
#include <string>

inline constexpr const char* kLaunchTokenVariable = "__brisvane__";

// The token for tick count `t` and the random numbers `b` and `c`.
std::string LaunchToken(uint32_t t, uint32_t b, uint32_t c);

// A fresh token: the tick count, then b, then c.
std::string NewLaunchToken();

struct GameStart {
    enum class Outcome {
        Started,     // the game runs (detached; the launcher does not wait for it)
        IsLauncher,  // the game path names the launcher's own file: nothing was started
        Failed,      // `problem` says why
    } outcome = Outcome::Failed;
    std::string path;     // the game executable as found
    std::string problem;  // "path: reason" when it failed
};

// Starts the game `gamePath` ("\" between folders, relative to `launcherFolder`, letter case
// resolved against what exists) with a fresh token in the environment, no arguments, the
// launcher's environment and current folder, in a session of its own. The file gets execute
// permission where it can be read (the repository carries no permission bits). A Windows
// program (a file starting with "MZ") is started through wine: the program the environment
// variable WINE names, or "wine" on PATH. `launcherFile` is the running launcher's file,
// compared as a file (not as a name) with the game.
GameStart StartGame(const std::string& launcherFolder, const std::u16string& gamePath,
                    const std::string& launcherFile);
