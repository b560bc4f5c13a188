#pragma once
// kitforge's commands. Each returns the process's exit status (kExitOk or kExitFailed) after
// printing its result on stdout and its errors, prefixed "kitforge: ", on stderr. Every write
// to an executable goes through a temporary file renamed over it (ResourceEditor::Write), so
// an interrupted run leaves the old file.

#include <optional>
#include <string>
#include <vector>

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

// kitforge show EXE: the resources, the decoded settings record and the pack's index.
// Fails when the container, the record or the pack is damaged (after showing the rest).
int ShowCommand(const std::string& exe);

struct SetOptions {
    std::string exe;
    std::optional<std::string> baseAddress, gamePath, shortcutName, noShortcut, spareFlag, reserved;
    // news, forum, Facebook, website, shop, Discord: the record's extra addresses in order.
    std::optional<std::string> links[6];
};

// kitforge set: writes the settings record; fields not given keep their value.
int SetCommand(const SetOptions& options);

// kitforge pack EXE (ID=FILE.png ... | DIR): writes the image pack as RCDATA 1.
int PackCommand(const std::string& exe, const std::vector<std::string>& items);

// kitforge strip encode / decode: XOR-coded frame strips.
int StripEncodeCommand(const std::vector<std::string>& frames, const std::string& output);
int StripDecodeCommand(const std::string& strip, int frameCount, const std::string& outputDir);
