#pragma once
// data.dat: the newest manifest timestamp up to which the game folder was brought current by
// a successful pass, as the 8 bytes of a little-endian IEEE double. It lies in the folder of
// the game executable.

#include <string>

#include "platform/Status.h"

// launcherFolder + folder part of gamePath + "data.dat" (the folder resolved ignoring case).
std::string StateFilePath(const std::string& launcherFolder, const std::string& gamePath);

// Reads the value: 0.0 when there is no file; a file shorter than 8 bytes fills the low bytes
// only; bytes after the eighth are ignored. Fails (naming the path) when the file exists but
// cannot be opened or read.
Status LoadLastTimestamp(const std::string& path, double& lastTimestamp);

// Writes the value (atomically) and then sets `lastTimestamp` to it. Raises an Exception when
// the file cannot be written; `lastTimestamp` then keeps its value.
void StoreLastTimestamp(const std::string& path, double value, double& lastTimestamp);
