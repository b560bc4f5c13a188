#pragma once
// The write callback of every file transfer: unpacks the bzip2 streams as they arrive (or,
// in the batch part, hands small entries' whole streams to the batch workers), hashes and
// writes each file, moves to the next list entry at each stream's end and keeps the progress
// up to date. A file is written beside its target and moved over it only when its stream is
// complete, so a transfer that breaks off leaves the old file in place.

#include <cstddef>
#include <cstdint>
#include <string>

class TDownloaderThread;

size_t OnPackedData(char* data, size_t size, size_t count, void* thread);

// "12 MB of 340 MB (3%)", "1.5 GB of 3.2 GB (46%)": decimal units, MB up to 10^9 bytes.
std::string SizeProgressText(uint64_t received, uint64_t total);

// Closes the output file of an unfinished entry and removes what was written of it.
void AbandonOutput(TDownloaderThread& pass);

// The box for a write that failed or fell short.
void ReportWriteFailure(size_t written, size_t produced, int error);

// The text of a server answer that is not bzip2 data (UTF-8 kept, other bytes read as
// Latin-1).
std::string AnswerText(const char* data, size_t size);
