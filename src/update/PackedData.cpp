#include "update/PackedData.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <unicode/ustring.h>

#include "platform/Assert.h"
#include "platform/MessageBox.h"
#include "platform/PerfCounter.h"
#include "platform/Text.h"
#include "update/DownloaderThread.h"

namespace {

constexpr size_t kOutputBufferSize = 65536;

// Sets the decompressor up for the next stream. The input not yet consumed stays where it is:
// the next stream may start in the same chunk.
void StartStream(TDownloaderThread& pass) {
    pass.fileDigest.Init();
    if (pass.unpackActive) {
        BZ2_bzDecompressEnd(&pass.unpackStream);
    }
    char* nextIn = pass.unpackStream.next_in;
    unsigned availIn = pass.unpackStream.avail_in;
    pass.unpackStream = bz_stream{};
    pass.unpackStream.next_in = nextIn;
    pass.unpackStream.avail_in = availIn;
    KIT_ASSERT_TEXT(BZ2_bzDecompressInit(&pass.unpackStream, 0, 0) == BZ_OK,
                    "BZ2_bzDecompressInit(&strm, 0, 0) == BZ_OK");
    pass.unpackActive = true;
}

void EndStream(TDownloaderThread& pass) {
    if (pass.unpackActive) {
        BZ2_bzDecompressEnd(&pass.unpackStream);
        pass.unpackActive = false;
    }
}

// Opens the output for `current`. The bytes go to a hidden file beside the target, which
// takes over the target's permission bits when there is one.
bool OpenOutput(TDownloaderThread& pass, bool firstOfStage, int& error) {
    AbandonOutput(pass);
    auto target = pass.LocalPath(pass.current->path);
    if (!target) {
        error = EINVAL;
        return false;
    }
    if (firstOfStage && !pass.settings.launcherName.empty() &&
        pass.current->path == Utf8ToUtf16(pass.settings.launcherName)) {
        *target += ".new";
    }
    std::string temp = FolderOf(*target) + "." + FileNameOf(*target) + ".part";
    pass.outFile = OpenForWrite(temp, error);
    if (!pass.outFile.IsOpen()) {
        return false;
    }
    struct stat existing;
    if (::stat(target->c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(pass.outFile.Fd(), existing.st_mode & 07777);
    }
    pass.outTempPath = std::move(temp);
    pass.outTargetPath = std::move(*target);
    return true;
}

// Closes the complete output and moves it over its target.
bool FinishOutput(TDownloaderThread& pass, int& error) {
    error = pass.outFile.Close();
    if (error == 0 && ::rename(pass.outTempPath.c_str(), pass.outTargetPath.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(pass.outTempPath.c_str());
    } else {
        pass.gameFolder.NoteCreated(pass.outTargetPath);
    }
    pass.outTempPath.clear();
    return error == 0;
}

std::string Path8(const File& file) {
    return Utf16ToUtf8(file.path);
}

void ReportWriteFailure(size_t written, size_t k, int error) {
    MessageBox("n = " + std::to_string(written) +
                   ", sizeof(buffer) - strm.avail_out = " + std::to_string(k),
               std::to_string(error), MessageIcon::Error);
}

}  // namespace

void AbandonOutput(TDownloaderThread& pass) {
    if (pass.outFile.IsOpen()) {
        pass.outFile.Close();
    }
    if (!pass.outTempPath.empty()) {
        ::unlink(pass.outTempPath.c_str());
        pass.outTempPath.clear();
    }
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
    const size_t n = size * count;

    if (pass.received == 0) {
        // First data of the stage: open the first target.
        int error = 0;
        if (!OpenOutput(pass, true, error)) {
            MessageBox(pass.LanguageText(kLineFileInUse), std::to_string(error),
                       MessageIcon::Error);
            return 0;
        }
        StartStream(pass);
        pass.SetDetailVisibility(DetailLabels::Both, true);
        pass.SetStatus(kStatusDownloadingFile,
                       pass.LanguageText(-kStatusDownloadingFile) + Path8(*pass.current));
        pass.SetFilePosition(0);
        pass.SetFileMax(pass.current->size);
        pass.SetSpeedText("");
        pass.HandOff();
        pass.receivedAtLastSample = 0;
    }

    bz_stream& strm = pass.unpackStream;
    strm.next_in = data;
    strm.avail_in = static_cast<unsigned>(n);
    char buffer[kOutputBufferSize];
    while (strm.avail_in > 0) {
        const unsigned a0 = strm.avail_in;
        strm.next_out = buffer;
        strm.avail_out = sizeof(buffer);
        int r = BZ2_bzDecompress(&strm);
        pass.lastBzResult = r;
        const size_t k = sizeof(buffer) - strm.avail_out;

        if (r == BZ_OK) {
            pass.fileDigest.Update(buffer, k);
            size_t written = 0;
            int error = 0;
            if (!WriteAll(pass.outFile, buffer, k, written, error)) {
                ReportWriteFailure(written, k, error);
                return 0;
            }
            continue;
        }

        if (r == BZ_STREAM_END) {
            pass.fileDigest.Update(buffer, k);
            Md5Digest digest = pass.fileDigest.Final();
            size_t written = 0;
            int error = 0;
            if (!WriteAll(pass.outFile, buffer, k, written, error)) {
                ReportWriteFailure(written, k, error);
                return 0;
            }
            EndStream(pass);
            if (!FinishOutput(pass, error)) {
                MessageBox(pass.outTargetPath, std::to_string(error), MessageIcon::Error);
                return 0;
            }
            bool matches = digest == pass.current->hash;
            if (!matches) {
                MessageBox("Hashes mismatch!", Path8(*pass.current), MessageIcon::Error);
                pass.digestMismatch = true;
            }
            if (pass.settings.fileLog) {
                pass.pending.finishedFiles.emplace_back(Path8(*pass.current), matches);
            }

            ++pass.current;
            while (pass.current->size == 0 && !pass.current->path.empty()) {
                ++pass.current;
            }
            if (pass.current->size == 0) {
                continue;  // the end marker: no input should be left
            }
            if (!OpenOutput(pass, false, error)) {
                MessageBox(Path8(*pass.current), std::to_string(error), MessageIcon::None);
                return 0;
            }
            StartStream(pass);
            pass.SetStatusText(pass.LanguageText(-kStatusDownloadingFile) + Path8(*pass.current));
            pass.SetFilePosition(0);
            pass.SetFileMax(pass.current->size);
            continue;
        }

        if (r == BZ_DATA_ERROR_MAGIC) {
            // Not bzip2: the server's text for an entry it cannot serve. Keep it, and leave
            // the output and the entry as they are so that a new request can go on with the
            // same entry from its first byte.
            BZ2_bzDecompressEnd(&strm);
            pass.unpackActive = false;
            pass.serverAnswer = AnswerText(data, n);
            strm = bz_stream{};
            if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
                pass.deferredError = "309";
                return 0;
            }
            pass.unpackActive = true;
            pass.received += n - a0;
            return 0;
        }

        // Damaged data, a stream that has already ended, or no memory.
        AbandonOutput(pass);
        EndStream(pass);
        MessageBox(AnswerText(data, n), "BZ_Error: " + std::to_string(r), MessageIcon::None);
        return 0;
    }

    pass.received += n;
    pass.SetTotalPosition(static_cast<int64_t>(pass.received));
    pass.SetFilePosition(static_cast<int64_t>((uint64_t(strm.total_in_hi32) << 32) |
                                              strm.total_in_lo32));
    pass.SetSizeText(SizeProgressText(pass.received, pass.total));
    pass.now = QueryPerformanceCounter();
    if (pass.now - pass.sampleTime > pass.frequency) {
        double seconds = static_cast<double>(pass.now - pass.sampleTime) / pass.frequency;
        pass.SetSpeedText(RateText((pass.received - pass.receivedAtLastSample) / seconds));
        pass.sampleTime = pass.now;
        pass.receivedAtLastSample = pass.received;
    }
    pass.HandOff();
    return n;
}
