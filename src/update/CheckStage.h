#pragma once
// The local check stage: decides which manifest entries must be fetched. One worker per
// logical processor claims entries in short runs (a few dozen small files, or one big one)
// and marks every entry whose local file is
// current by setting its size to 0. Critical entries are always compared by MD5, others by
// MD5 in a full check and by timestamp in a quick check; "once" entries only have to exist.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/FileIo.h"
#include "platform/GamePath.h"
#include "platform/Thread.h"
#include "update/File.h"
#include "update/Md5.h"

class IProgressBar;
class TDownloaderThread;

class TCheckerThread : public TThread {
public:
    // Created suspended; the stage starts it. `folder` maps entries to the game folder's files.
    TCheckerThread(IProgressBar* progressBar, std::mutex* lock, int32_t* nextIndex,
                   std::vector<File>* files, bool quick, double lastTimestamp, GameFolder* folder);
    ~TCheckerThread() override;

    int quick;
    double lastTimestamp;
    std::vector<File>* files;
    int32_t* nextIndex;
    std::mutex* lock;
    IProgressBar* progressBar;  // moved by ApplyCheckProgress on the main thread
    std::atomic<int64_t> claimedIndex{0};
    std::atomic<bool> progressQueued{false};  // a progress call is queued and has not run

protected:
    void Execute() override;

private:
    // Decides one claimed entry: sets its size to 0 when the local file is current.
    void CheckEntry(File& entry);
    // Whether the entry's check reads the file (rather than only looking at it).
    bool Hashes(const File& entry) const;

    GameFolder* folder_;
    FolderCursor files_;  // the folder of the last entry stays open
};

// Leaves in `list` only the entries to fetch, followed by an end marker (or nothing when
// nothing is to be fetched), and sets pass.total to the sum of their sizes. With `kept`, the
// entries whose local files stay as they are (other than "once" entries, whose content is the
// player's) are moved there rather than dropped.
void RunCheckStage(TDownloaderThread& pass, std::vector<File>& list, bool quick,
                   double lastTimestamp, std::vector<File>* kept = nullptr);

// MD5 of the file at `path` (an OS path) read in 64 KiB blocks. A file that cannot be opened
// gives a box (`shownPath`, the entry's path as the manifest writes it, or else `path`,
// captioned with the system error number) and false; a read error ends the data early.
bool FileMd5(const std::string& path, Md5Digest& digest, const std::string& shownPath = "");

// MD5 of what is left to read of the open `file`, as FileMd5 reads it.
Md5Digest FileMd5(const FileHandle& file);

// Whether what is left to read of the open `file` has `entry`'s digests: its MD5 and, when the
// entry carries one (a signed list), its SHA-256, both from one read.
bool ContentMatches(const FileHandle& file, const File& entry);

// The same for the file at `path`; a file that cannot be opened gives FileMd5's box and false.
bool FileMatches(const std::string& path, const File& entry, const std::string& shownPath = "");
