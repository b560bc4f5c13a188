#pragma once
// kitforge's commands. Each returns the process's exit status (kExitOk or kExitFailed) after
// printing its result on stdout and its errors, prefixed "kitforge: ", on stderr. Every write
// to a launcher goes through FileRewrite (platform/FileRewrite.h): the file a link names, with
// its owner and mode, locked against a second kitforge, replaced by a rename, so an
// interrupted run leaves the old file.

#include <optional>
#include <string>
#include <vector>

#include "platform/FileRewrite.h"
#include "platform/ResourceEditor.h"

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// Prints "kitforge: <message>" on stderr and returns kExitFailed.
int Fail(const std::string& message);
// Prints "kitforge: warning: <message>" on stderr.
void Warn(const std::string& message);
// `text` in double quotes, with quotes, line feeds and other control characters escaped (a
// backslash stays as it is: paths hold them).
std::string Quoted(const std::string& text);

// A launcher opened for a change.
struct LauncherFile {
    std::string path;
    FileRewrite file;
    ResourceEditor editor;
};

// Opens `exe` for rewriting and reads its resources. Refuses what is not a launcher: a file
// that is not a 64-bit ELF executable, or one without the resources the build attaches.
Status OpenLauncher(const std::string& exe, LauncherFile& launcher);
// Writes the editor's resources back into the launcher.
Status WriteLauncher(LauncherFile& launcher);

// kitforge show EXE: the resources, the decoded settings record and the pack's index.
// Fails when the container, the record or the pack is damaged (after showing the rest).
int ShowCommand(const std::string& exe);

struct SetOptions {
    std::string exe;
    std::optional<std::string> baseAddress, gamePath, shortcutName, noShortcut, spareFlag, reserved;
    // news, forum, Facebook, website, shop, Discord: the record's extra addresses in order.
    std::optional<std::string> links[6];
    std::optional<std::string> newsRect;  // "X,Y,W,H"; "" for the news panel's own
    // A minisign public key (base64 line or key file); "" for none.
    std::optional<std::string> manifestKey;
};

// kitforge set: writes the settings record; fields not given keep their value.
int SetCommand(const SetOptions& options);

struct PackOptions {
    std::string exe;
    std::vector<std::string> items;  // ID=FILE.png ... or one folder
    bool replace = false;            // a new pack of just these images
    bool force = false;              // write a pack the launcher cannot use, with warnings
};

// kitforge pack: writes the image pack (RCDATA 1), by default merged into the existing one.
int PackCommand(const PackOptions& options);

// kitforge strip encode / decode: XOR-coded frame strips.
int StripEncodeCommand(const std::vector<std::string>& frames, const std::string& output);
int StripDecodeCommand(const std::string& strip, int frameCount, const std::string& outputDir);
