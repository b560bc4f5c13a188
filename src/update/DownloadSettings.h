#pragma once
// What the window hands to an update pass. The pass copies it whole; the control pointers
// are borrowed (the window outlives every pass).

#include <cstdint>
#include <functional>
#include <string>

class ILabel;
class IProgressBar;
class IButton;
class LanguageTexts;
class IFileLog;

struct DownloadSettings {
    // Base address of the update server; every request address is this followed by a
    // relative part, so it must end with "/".
    std::string baseAddress;
    // Path of the game executable relative to the launcher's folder, "\" between folders
    // ("system\game.bin"); its folder holds data.dat.
    std::string gamePath;
    bool spareFlag = false;  // carried along; no stage acts on it
    bool fullCheck = false;  // hash every file instead of trusting timestamps

    ILabel* statusLabel = nullptr;
    ILabel* downloadLabel = nullptr;
    ILabel* speedLabel = nullptr;
    IProgressBar* fileBar = nullptr;
    IProgressBar* totalBar = nullptr;
    IButton* startButton = nullptr;
    IButton* fullCheckButton = nullptr;
    LanguageTexts* texts = nullptr;

    bool skipPeerVerify = false;  // turn off TLS certificate verification
    bool skipHostVerify = false;  // turn off TLS host-name verification
    // A file of CA certificates that server certificates are checked against instead of the
    // system's bundle (empty: the system's).
    std::string caFile;
    // A transfer that moves no byte for this long is given up (the server stalled).
    long stallSeconds = 120;

    // The launcher's folder (the game folder that manifest paths are relative to), as an OS
    // path. The window uses its executable's folder; launcher-cli its --dir.
    std::string launcherFolder;
    // The running launcher's file name: a first entry of this name is written as name + ".new"
    // beside it. Empty when the launcher does not live in the game folder.
    std::string launcherName;
    // What the manifest's self entry is to this front end. True for the launcher window, which
    // the entry names: a launcher whose digest differs is replaced (SelfReplacement.h). False
    // for launcher-cli, which is not that program: the entry is one more file of the folder,
    // fetched when missing or different and never started.
    bool replaceSelf = false;
    // Asks the application to end once the replacement has started; called on the pass's
    // thread. Empty: nothing is asked.
    std::function<void()> requestQuit;
    // Optional: told of every finished file.
    IFileLog* fileLog = nullptr;
    // The manifest key of the settings record: a minisign public key's base64 line. When set,
    // a pass acts only on an update list signed with it (ManifestSignature.h) and checks every
    // file's SHA-256 as well as its MD5; empty, the pass takes files.xml as it comes.
    std::string manifestKey;
    // A manifest larger than this is refused before it fills memory; no real manifest comes
    // near it.
    uint64_t manifestLimit = uint64_t(256) << 20;
    // Use the repository's chunk store where it has one (ChunkStage.h); false fetches every
    // file as its .bz2 copy.
    bool useChunks = true;
};
