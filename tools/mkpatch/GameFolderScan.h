#pragma once
// The first look at a game folder: every file that a publish carries, with its rules, and
// every reason the folder cannot be published as it is.

#include <cstdint>
#include <string>
#include <vector>

#include "mkpatch/RulesFile.h"

// mkpatch's own names in the repository's top level. A game folder of the same name would put
// copies where these live, so the names are reserved in the game folder's top level too.
inline constexpr const char* kManifestName = "files.xml";
inline constexpr const char* kStagingName = ".mkpatch-staging";  // new copies are written here
inline constexpr const char* kStateName = ".mkpatch-state";
inline constexpr const char* kLockName = ".mkpatch-lock";

// One file of the game folder to publish.
struct GameFile {
    std::string relative;  // "/" between folders, UTF-8
    std::string source;    // its path
    uint64_t size = 0;     // when it was seen (0 when its size could not be read)
    RuleFlags flags;
    bool executable = false;  // it has an execute bit
};

struct FolderScan {
    std::vector<GameFile> files;
    std::vector<std::string> errors;    // each names the path concerned
    std::vector<std::string> warnings;  // things left out on purpose (links to folders)
};

// Walks the folder `game` and lists every file to publish, leaving out what `rules` exclude
// and the file named `selfName` at the top (the launcher, published as the self entry; empty
// for none). Every error (a folder that cannot be listed, a file that cannot be read, a name
// the manifest cannot carry, two names the launcher takes for one) is recorded: a walk that
// stopped early would make the files not yet visited look removed. Folders that an exclude
// rule covers entirely are not entered.
FolderScan ScanGameFolder(const std::string& game, const Rules& rules, const std::string& selfName);

// Why a path relative to the game folder ("/" between folders, UTF-8) cannot be carried by a
// manifest, or empty when it can: "*" separates names in batch requests, "\" separates folders
// in the manifest, control characters and invalid UTF-8 cannot be written, and the launcher
// refuses paths that could leave its folder.
std::string ManifestNameProblem(const std::string& relativePath);

// `relative` with "\" between folders, as the manifest writes paths.
std::string ManifestPath(const std::string& relative);
