#pragma once
// The download stage: fetches every entry the check stage left in the list. Entries larger
// than kLargeFileLimit get a GET of their own ".bz2" copy; the rest go in POST batches to
// the server's download.php, which answers with the requested copies back to back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "update/File.h"

class TDownloaderThread;

// A batch is sent once the sizes of its entries add up to more than this.
constexpr uint32_t kBatchLimit = 18874368;

// True when every entry arrived (or none was needed); false after a reported failure, with
// status 3 shown. A digest mismatch does not fail the stage, but the stage then ends with
// status 3 instead of 6.
bool RunDownloadStage(TDownloaderThread& pass, std::vector<File>& list);

// Creates the folders that the entries' paths name, each after its parent. False (after a
// box naming the folder and the system error number) when one cannot be created.
bool CreateFileDirectories(TDownloaderThread& pass, const std::vector<File>& list);

// One bzip2 stream of `source`, block size 9.
std::string Bzip2Compress(std::string_view source);

// The server's "Missing<sep><name>.bz2" answer cut to the name; other answers unchanged.
std::string MissingAnswerName(const std::string& answer);
