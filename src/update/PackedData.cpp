#include "update/PackedData.h"

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ustring.h>
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "platform/MessageBox.h"
#include "platform/PerfCounter.h"
#include "platform/Text.h"
#include "update/BatchUnpacker.h"
#include "update/DownloaderThread.h"
#include "update/Transfer.h"

namespace {

std::string Path8(const File& file) {
    return Utf16ToUtf8(file.path);
}

bool IsNewCopyOfLauncher(TDownloaderThread& pass, const File& entry) {
    return !pass.settings.launcherName.empty() &&
           entry.path == Utf8ToUtf16(pass.settings.launcherName);
}

bool ForWorkers(TDownloaderThread& pass, const File& entry) {
    return pass.batch.workers != nullptr && BatchUnpacker::ForWorkers(entry);
}

// Gets `current` ready for its first bytes: a stream unpacked here gets its output opened and
// its decompressor set up; a stream for the workers is collected. Its owner is decided here,
// when its first bytes arrive in the request that delivers it, and nothing was opened for it
// before. Shows the failure's box.
bool StartEntry(TDownloaderThread& pass) {
    PassTransfer& t = pass.transfer();
    if (t.entryStarted) {
        return true;
    }
    pass.batch.entryBytes.clear();
    const File& entry = *t.current;
    const bool firstOfStage = &entry == t.firstEntry;
    if (!ForWorkers(pass, entry)) {
        Status status = t.writer.Open(entry, firstOfStage && IsNewCopyOfLauncher(pass, entry));
        if (!status.ok()) {
            ReportOpenFailure(pass, entry, firstOfStage, status);
            return false;
        }
        t.writer.Begin(static_cast<uint64_t>(entry.size));
    }
    t.entryStarted = true;
    return true;
}

// Moves `current` to the next entry that needs data. Nothing is opened for it yet.
void NextEntry(TDownloaderThread& pass) {
    PassTransfer& t = pass.transfer();
    t.entryStarted = false;
    ++t.current;
    while (t.current->size == 0 && !t.current->path.empty()) {
        ++t.current;
    }
    if (t.current->size == 0) {
        return;  // the end marker
    }
    pass.SetStatusWithArgument(-kStatusDownloadingFile, Path8(*t.current), false);
    pass.SetFilePosition(0);
    pass.SetFileMax(t.current->size);
}

void EntryFinished(TDownloaderThread& pass, bool digestMatches) {
    if (pass.settings.fileLog) {
        pass.pending.finishedFiles.emplace_back(Path8(*pass.transfer().current), digestMatches);
    }
}

enum class Taken { All, Stop };

// Whether byte `i` of a copy can be byte `i` of a bzip2 stream's header: "BZh" and the block
// size, a digit 1-9.
bool HeaderByteFits(size_t i, char c) {
    return i < 3 ? c == "BZh"[i] : c >= '1' && c <= '9';
}

// Collects `current`'s copy for the workers: its bytes are cut off the chunk by its declared
// size. A copy that does not start like a bzip2 stream is the server's text for an entry it
// cannot serve.
Taken CollectForWorkers(TDownloaderThread& pass, char*& in, size_t& left, const char* chunk,
                        size_t chunkSize) {
    PassTransfer& t = pass.transfer();
    const File& entry = *t.current;
    const size_t have = pass.batch.entryBytes.size();
    const size_t take = std::min<size_t>(left, static_cast<size_t>(entry.size) - have);
    for (size_t i = have; i < 4 && i - have < take; ++i) {
        if (!HeaderByteFits(i, in[i - have])) {
            t.lastBzResult = BZ_DATA_ERROR_MAGIC;
            t.serverAnswer = AnswerText(chunk, chunkSize);
            t.received += static_cast<uint64_t>(in - chunk);
            pass.batch.entryBytes.clear();
            t.entryStarted = false;
            return Taken::Stop;
        }
    }
    if (have == 0) {
        pass.batch.entryBytes.reserve(static_cast<size_t>(entry.size));
    }
    pass.batch.entryBytes.append(in, take);
    in += take;
    left -= take;
    t.lastBzResult = BZ_OK;
    if (pass.batch.entryBytes.size() < static_cast<size_t>(entry.size)) {
        return Taken::All;
    }
    const bool firstOfStage = &entry == t.firstEntry;
    pass.batch.workers->Submit(&entry, std::move(pass.batch.entryBytes),
                               firstOfStage && IsNewCopyOfLauncher(pass, entry), firstOfStage);
    pass.batch.entryBytes.clear();
    NextEntry(pass);
    return Taken::All;
}

// Unpacks `current`'s stream here as its bytes arrive, never past its copy's declared size.
Taken UnpackHere(TDownloaderThread& pass, char*& in, size_t& left, const char* chunk,
                 size_t chunkSize) {
    PassTransfer& t = pass.transfer();
    StreamWriter& writer = t.writer;
    writer.SetInput(in, left);
    bool ended = false;
    while (!ended) {
        char* const before = writer.InputAt();
        StreamWriter::Step step = writer.Decompress();
        t.lastBzResult = step.result;

        if (step.result == BZ_OK || step.result == BZ_STREAM_END) {
            if (!step.write.ok()) {
                ReportWriteFailure(writer, step.written, step.produced, step.write);
                return Taken::Stop;
            }
            if (step.result == BZ_OK) {
                if (writer.InputLeft() > 0 || step.produced > 0) {
                    continue;
                }
                break;  // everything offered is consumed; the stream goes on in later bytes
            }
            writer.EndStream();
            bool matches;
            if (t.current->hasSha256) {
                // A signed list: a file that differs from it never replaces the one on disk.
                matches = RefuseDifferingFile(pass, writer, *t.current);
                if (matches) {
                    if (Status status = writer.Finish(); !status.ok()) {
                        ReportFinishFailure(writer, status);
                        return Taken::Stop;
                    }
                }
            } else {
                if (Status status = writer.Finish(); !status.ok()) {
                    ReportFinishFailure(writer, status);
                    return Taken::Stop;
                }
                matches = writer.Digest() == t.current->hash;
                if (!matches) {
                    MessageBox("Hashes mismatch!", Path8(*t.current), MessageIcon::Error);
                    pass.digestMismatch = true;
                }
            }
            EntryFinished(pass, matches);
            ended = true;
            continue;
        }

        if (step.result == BZ_DATA_ERROR_MAGIC) {
            // Not bzip2: the server's text for an entry it cannot serve. Keep it, and leave the
            // output and the entry as they are so that a new request can go on with the same
            // entry from its first byte.
            t.serverAnswer = AnswerText(chunk, chunkSize);
            if (!writer.EndStream(true)) {
                t.deferredError = "309";
                return Taken::Stop;
            }
            t.received += static_cast<uint64_t>(before - chunk);
            return Taken::Stop;
        }

        // Damaged data (also a stream that goes on past its declared size), a stream that has
        // already ended, or no memory.
        writer.Abandon();
        writer.EndStream();
        t.entryStarted = false;
        MessageBox(AnswerText(chunk, chunkSize), "BZ_Error: " + std::to_string(step.result),
                   MessageIcon::None);
        return Taken::Stop;
    }
    const auto used = static_cast<size_t>(writer.InputAt() - in);
    in += used;
    left -= used;
    if (ended) {
        NextEntry(pass);
    }
    return Taken::All;
}

// One call's bytes. Stops (0) after reporting what went wrong.
size_t Receive(TDownloaderThread& pass, char* data, size_t n) {
    PassTransfer& t = pass.transfer();
    if (pass.batch.workers && pass.batch.workers->Failed()) {
        t.lastBzResult = BZ_DATA_ERROR;  // a worker met a fault and has reported it
        return 0;
    }
    if (t.received == 0) {
        // First data of the stage: get the first entry ready.
        t.firstEntry = t.current;
        if (!StartEntry(pass)) {
            return 0;
        }
        pass.SetDetailVisibility(DetailLabels::Both, true);
        pass.SetStatusWithArgument(-kStatusDownloadingFile, Path8(*t.current), true);
        pass.SetFilePosition(0);
        pass.SetFileMax(t.current->size);
        pass.SetSpeedText("");
        pass.HandOff();
        pass.rate.receivedAtLastSample = 0;
    }

    char* in = data;
    size_t left = n;
    while (left > 0) {
        if (t.current->IsEndMarker() || t.current == t.end) {
            // Data after the last stream this request delivers, as a decompressor whose
            // stream has ended would say.
            t.lastBzResult = BZ_PARAM_ERROR;
            MessageBox(AnswerText(data, n), "BZ_Error: " + std::to_string(BZ_PARAM_ERROR),
                       MessageIcon::None);
            return 0;
        }
        if (!StartEntry(pass)) {
            return 0;
        }
        Taken taken = ForWorkers(pass, *t.current) ? CollectForWorkers(pass, in, left, data, n)
                                                   : UnpackHere(pass, in, left, data, n);
        if (taken == Taken::Stop) {
            return 0;
        }
    }

    if (pass.batch.workers) {
        pass.batch.workers->Flush();
    }
    t.received += n;
    pass.fetched.bz2Bytes += n;
    pass.SetTotalPosition(static_cast<int64_t>(t.doneBefore + t.received));
    pass.SetFilePosition(static_cast<int64_t>(
        ForWorkers(pass, *t.current) ? pass.batch.entryBytes.size() : t.writer.ConsumedIn()));
    pass.SetSizeText(SizeProgressText(t.doneBefore + t.received, t.total));
    pass.rate.now = QueryPerformanceCounter();
    if (pass.rate.now - pass.rate.sampleTime > pass.rate.frequency) {
        double seconds =
            static_cast<double>(pass.rate.now - pass.rate.sampleTime) / pass.rate.frequency;
        pass.SetSpeedText(RateText((t.received - pass.rate.receivedAtLastSample) / seconds));
        pass.rate.sampleTime = pass.rate.now;
        pass.rate.receivedAtLastSample = t.received;
    }
    pass.HandOff();
    return n;
}

}  // namespace

void ReportOpenFailure(TDownloaderThread& pass, const File& entry, bool firstOfStage,
                       const Status& status) {
    if (firstOfStage) {
        MessageBox(pass.LanguageText(kLineFileInUse), std::to_string(status.code()),
                   MessageIcon::Error);
    } else {
        MessageBox(Utf16ToUtf8(entry.path), std::to_string(status.code()), MessageIcon::None);
    }
}

void ReportWriteFailure(const StreamWriter& writer, size_t written, size_t produced,
                        const Status& status) {
    MessageBox("n = " + std::to_string(written) + ", sizeof(buffer) - strm.avail_out = " +
                   std::to_string(produced) + "\n" + writer.target() + ": " + status.message(),
               std::to_string(status.code()), MessageIcon::Error);
}

void ReportFinishFailure(const StreamWriter& writer, const Status& status) {
    MessageBox(writer.target(), std::to_string(status.code()), MessageIcon::Error);
}

void AbandonOutput(TDownloaderThread& pass) {
    PassTransfer& t = pass.transfer();
    t.writer.Abandon();
    t.writer.EndStream();
    pass.batch.entryBytes.clear();
    t.entryStarted = false;
    for (auto folder = pass.createdFolders.rbegin(); folder != pass.createdFolders.rend();
         ++folder) {
        ::rmdir(folder->c_str());  // fails, harmlessly, on a folder that is not empty
    }
    pass.createdFolders.clear();
}

bool RefuseDifferingFile(TDownloaderThread& pass, StreamWriter& writer, const File& entry) {
    const char* differs = writer.DigestThatDiffers(entry);
    if (!differs) {
        return true;
    }
    writer.Abandon();
    BoxCause cause(std::string("its ") + differs +
                   " differs from the signed update list's; the file was not written");
    MessageBox("Hashes mismatch!", Path8(entry), MessageIcon::Error);
    pass.digestMismatch = true;
    return false;
}

std::string AnswerText(const char* data, size_t size) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, data, static_cast<int32_t>(size), &status);
    if (status != U_INVALID_CHAR_FOUND && status != U_ILLEGAL_ARGUMENT_ERROR) {
        return std::string(data, size);
    }
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else {
            text += static_cast<char>(0xC0 | (c >> 6));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

std::string SizeProgressText(uint64_t received, uint64_t total) {
    char text[128];
    int used;
    if (received <= 1000000000ull) {
        used = std::snprintf(text, sizeof(text), "%.0f MB of ", received * 0.000001);
    } else {
        used = std::snprintf(text, sizeof(text), "%.1f GB of ", received * 0.000000001);
    }
    if (total <= 1000000000ull) {
        used += std::snprintf(text + used, sizeof(text) - used, "%.0f MB", total * 0.000001);
    } else {
        used += std::snprintf(text + used, sizeof(text) - used, "%.1f GB", total * 0.000000001);
    }
    uint64_t percent = total == 0 ? 0 : 100 * received / total;
    std::snprintf(text + used, sizeof(text) - used, " (%" PRIu64 "%%)", percent);
    return text;
}

size_t OnPackedData(char* data, size_t size, size_t count, void* thread) {
    auto& pass = *static_cast<TDownloaderThread*>(thread);
    try {
        return Receive(pass, data, size * count);
    } catch (const std::exception& e) {
        // Nothing may unwind through libcurl: the error is raised once the transfer returns.
        pass.transfer().deferredError = e.what();
        return 0;
    }
}
