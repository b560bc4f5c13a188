#pragma once
// The write callback of every file transfer: unpacks the bzip2 streams as they arrive (or,
// in the batch part, hands small entries' whole streams to the batch workers), hashes and
// writes each file, moves to the next list entry at each stream's end and keeps the progress
// up to date. A file is written beside its target and moved over it only when its stream is
// complete, so a transfer that breaks off leaves the old file in place.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Status.h"

class StreamWriter;
class TDownloaderThread;
struct File;

size_t OnPackedData(char* data, size_t size, size_t count, void* thread);

// "12 MB of 340 MB (3%)", "1.5 GB of 3.2 GB (46%)": decimal units, MB up to 10^9 bytes.
std::string SizeProgressText(uint64_t received, uint64_t total);

// Closes the output file of an unfinished entry and removes what was written of it, and the
// folders the pass created that are still empty (a failed pass leaves no empty tree behind;
// a folder that holds anything stays).
void AbandonOutput(TDownloaderThread& pass);

// The boxes of an entry's output, shared by the update thread and the batch workers: for an
// output that could not be opened (the first entry of a stage is taken for the launcher's
// file in use), a write that failed or fell short, and a file that could not be closed or
// moved over its target. A failed write's box also names the file it was for and the system's
// text of the error ("...: No space left on device"), which its counts alone do not tell.
void ReportOpenFailure(TDownloaderThread& pass, const File& entry, bool firstOfStage,
                       const Status& status);
void ReportWriteFailure(const StreamWriter& writer, size_t written, size_t produced,
                        const Status& status);
void ReportFinishFailure(const StreamWriter& writer, const Status& status);

// For an entry of a signed list (it carries a SHA-256), once its stream has ended and before
// the file is moved over its target: true when the stream has the entry's digests. Otherwise
// the output is abandoned, so the file on disk stays as it was, "Hashes mismatch!" is shown
// (its cause names the digest that differs) and the pass's digestMismatch is set. The update
// thread and the batch workers call it.
bool RefuseDifferingFile(TDownloaderThread& pass, StreamWriter& writer, const File& entry);

// The text of a server answer that is not bzip2 data (UTF-8 kept, other bytes read as
// Latin-1).
std::string AnswerText(const char* data, size_t size);
