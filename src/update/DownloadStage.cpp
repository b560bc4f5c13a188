#include "update/DownloadStage.h"

#include <bzlib.h>
#include <curl/curl.h>

#include <cerrno>
#include <set>

#include "platform/Assert.h"
#include "platform/Exception.h"
#include "platform/GamePath.h"
#include "platform/MessageBox.h"
#include "platform/PerfCounter.h"
#include "platform/Process.h"
#include "platform/Text.h"
#include "update/BatchUnpacker.h"
#include "update/ChunkStage.h"
#include "update/DownloaderThread.h"
#include "update/FileUtils.h"
#include "update/PackedData.h"
#include "update/Transfer.h"

namespace {

bool Fail(TDownloaderThread& pass, const std::string& text) {
    AbandonOutput(pass);
    MessageBox(text, "Unable to download...", MessageIcon::Error);
    pass.SetStatus(kStatusFailed, pass.LanguageText(kStatusFailed));
    pass.HandOff();
    return false;
}

void RaiseDeferredError(TDownloaderThread& pass) {
    PassTransfer& t = pass.transfer();
    if (!t.deferredError.empty()) {
        std::string error = std::move(t.deferredError);
        t.deferredError.clear();
        throw Exception(error);
    }
}

// The folder that holds the game executable, with every missing level.
void CreateGameFolder(TDownloaderThread& pass) {
    std::u16string gamePath = Utf8ToUtf16(pass.settings.gamePath);
    size_t slash = gamePath.find_last_of(u"\\/");
    if (slash == std::u16string::npos) {
        return;  // the game lies in the launcher's folder, which exists
    }
    std::string folder =
        ResolveConfiguredPath(pass.settings.launcherFolder, gamePath.substr(0, slash));
    if (Status status = MakeDirectories(folder); !status.ok()) {
        BoxCause cause(status.ToString());
        MessageBox("Nie utworzono dla run_custom", "", MessageIcon::Error);
    }
}

bool FetchLargeFile(TDownloaderThread& pass) {
    PassTransfer& t = pass.transfer();
    CURL* handle = curl_easy_init();
    if (!handle) {
        return Fail(pass, Utf16ToUtf8(t.current->path));
    }
    std::u16string slashed = t.current->path;
    for (char16_t& c : slashed) {
        if (c == u'\\') {
            c = u'/';
        }
    }
    t.url = pass.settings.baseAddress + EscapeUrlPath(handle, WideToUtf8(slashed)) + ".bz2";
    UnescapeSlashes(t.url);
    const File* entry = t.current;
    t.end = entry + 1;  // the answer is this one copy
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &pass);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnPackedData);
    char curlError[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, curlError);
    SetTransferOptions(handle, pass.settings);
    curl_easy_setopt(handle, CURLOPT_URL, t.url.c_str());
    CURLcode result = curl_easy_perform(handle);
    const long httpStatus = ResponseCode(handle);
    curl_easy_cleanup(handle);
    t.end = nullptr;
    RaiseDeferredError(pass);
    // A transfer that ended without finishing the entry's stream (an empty or cut answer)
    // has not delivered the file.
    if (result != CURLE_OK || t.current == entry) {
        BoxCause cause(result != CURLE_OK  ? CurlFailureText(result, curlError)
                       : httpStatus >= 400 ? "HTTP " + std::to_string(httpStatus) + " for " + t.url
                                           : std::string());
        return Fail(pass, Utf16ToUtf8(entry->path));
    }
    return true;
}

}  // namespace

std::string Bzip2Compress(std::string_view source) {
    std::string dest(static_cast<size_t>(source.size() * 1.01 + 1) + 600, '\0');
    auto destLen = static_cast<unsigned>(dest.size());
    const int blockSize100k = 9, verbosity = 0, workFactor = 0;
    auto sourceLen = static_cast<unsigned>(source.size());
    KIT_ASSERT_TEXT(
        BZ2_bzBuffToBuffCompress(dest.data(), &destLen, const_cast<char*>(source.data()), sourceLen,
                                 blockSize100k, verbosity, workFactor) == BZ_OK,
        "BZ2_bzBuffToBuffCompress(dest.c_str(), &destLen, source, sourceLen, "
        "blockSize100k, verbosity, workFactor) == BZ_OK");
    dest.resize(destLen);
    return dest;
}

std::string MissingAnswerName(const std::string& answer) {
    if (answer.compare(0, 7, "Missing") != 0) {
        return answer;
    }
    // Drop the word, its separator and the ".bz2" of the name; a short answer keeps what
    // it has after the separator.
    if (answer.size() > 12) {
        return answer.substr(8, answer.size() - 12);
    }
    return answer.size() > 8 ? answer.substr(8) : std::string();
}

bool CreateFileDirectories(TDownloaderThread& pass, const std::vector<File>& list) {
    std::set<std::u16string> folders;
    for (const File& entry : list) {
        for (size_t pos = entry.path.find(u'\\'); pos != std::u16string::npos;
             pos = entry.path.find(u'\\', pos + 1)) {
            folders.insert(entry.path.substr(0, pos));
        }
    }
    for (const std::u16string& folder : folders) {
        auto local = pass.LocalPath(folder);
        const bool existed = local && IsDirectory(*local);
        Status status =
            local ? MakeDirectory(*local) : Status::FromErrno(EINVAL, Utf16ToUtf8(folder));
        if (!status.ok()) {
            BoxCause cause(status.message());
            MessageBox(Utf16ToUtf8(folder), std::to_string(status.code()), MessageIcon::None);
            return false;
        }
        pass.gameFolder.NoteCreated(*local);
        if (!existed) {
            pass.createdFolders.push_back(*local);
        }
    }
    return true;
}

bool RunDownloadStage(TDownloaderThread& pass, std::vector<File>& list) {
    PassTransfer& t = pass.transfer();
    if (!CreateFileDirectories(pass, list)) {
        pass.SetStatus(kStatusFailed, pass.LanguageText(kStatusFailed));
        pass.HandOff();
        return false;
    }
    if (list.empty()) {
        pass.SetStatus(kStatusUpToDate, pass.LanguageText(kStatusUpToDate));
        pass.HandOff();
        return true;
    }
    CreateGameFolder(pass);
    pass.SetTaskbarState(TaskbarState::Normal);

    t.received = 0;
    t.doneBefore = 0;
    pass.SetTotalPosition(0);
    pass.SetTotalMax(static_cast<int64_t>(t.total));
    pass.HandOff();
    // Files the chunk store can give are put together first; the rest are fetched as their
    // .bz2 copies below.
    if (!RunChunkStage(pass, list)) {
        // Its box named the file that could not be written.
        AbandonOutput(pass);
        pass.SetStatus(kStatusFailed, pass.LanguageText(kStatusFailed));
        pass.HandOff();
        return false;
    }
    if (list.size() < 2) {
        int id = pass.digestMismatch ? kStatusFailed : kStatusComplete;
        pass.SetStatus(id, pass.LanguageText(id));
        pass.HandOff();
        return true;
    }
    t.current = list.data();
    pass.rate.sampleTime = QueryPerformanceCounter();

    while (t.current->size > kLargeFileLimit) {
        if (!FetchLargeFile(pass)) {
            return false;
        }
    }

    // Every remaining entry goes through batches, whatever its size; the small ones are
    // unpacked by workers on every processor.
    BatchUnpacker workers(pass, LogicalProcessorCount());
    pass.batch.workers = &workers;
    struct Detach {
        TDownloaderThread& pass;
        ~Detach() { pass.batch.workers = nullptr; }
    } detach{pass};
    t.url = pass.settings.baseAddress + "download.php";
    curl_easy_reset(t.handle);
    curl_easy_setopt(t.handle, CURLOPT_WRITEDATA, &pass);
    curl_easy_setopt(t.handle, CURLOPT_WRITEFUNCTION, OnPackedData);
    t.curlError[0] = '\0';
    curl_easy_setopt(t.handle, CURLOPT_ERRORBUFFER, t.curlError);
    SetTransferOptions(t.handle, pass.settings);
    curl_easy_setopt(t.handle, CURLOPT_POST, 1L);
    curl_easy_setopt(t.handle, CURLOPT_URL, t.url.c_str());

    std::u16string lastRetried;
    size_t i = static_cast<size_t>(t.current - list.data());
    const size_t endMarker = list.size() - 1;
    std::string listText;
    uint32_t sum = 0;
    while (i < endMarker) {
        sum += static_cast<uint32_t>(list[i].size);
        listText += WideToUtf8(list[i].path) + ".bz2*";
        if (sum <= kBatchLimit && i + 1 < endMarker) {
            ++i;
            continue;
        }
        listText.pop_back();
        // The compressed list holds zero bytes: it is escaped with its length, never as a
        // zero-terminated text.
        std::string packed = Bzip2Compress(listText);
        char* escaped = curl_easy_escape(t.handle, packed.data(), static_cast<int>(packed.size()));
        pass.batch.body = std::string("files=") + escaped;
        curl_free(escaped);
        curl_easy_setopt(t.handle, CURLOPT_POSTFIELDS, pass.batch.body.c_str());
        t.end = &list[i + 1];  // the answer holds the copies up to entry i
        CURLcode result = curl_easy_perform(t.handle);
        t.end = nullptr;
        sum = 0;
        listText.clear();
        bool unpacked = workers.Wait();
        RaiseDeferredError(pass);

        if (!unpacked) {
            // A worker met damaged data or could not write; it has said so.
            return Fail(
                pass, MissingAnswerName(t.serverAnswer) + "\n" + pass.LanguageText(kLinePathCase));
        }
        if (result == CURLE_OK) {
            // Every stream of the batch must have ended: the cursor rests on the entry after it.
            if (t.current != &list[i + 1]) {
                return Fail(pass, Utf16ToUtf8(t.current->path));
            }
            ++i;
            continue;
        }
        if (t.lastBzResult == BZ_DATA_ERROR_MAGIC && t.current->path != lastRetried) {
            // The answer broke off at `current`: start a new batch there, so that the server's
            // text for it, if it is still missing, opens the next answer.
            lastRetried = t.current->path;
            i = static_cast<size_t>(t.current - list.data());
            continue;
        }
        BoxCause cause(CurlFailureText(result, t.curlError));
        return Fail(pass,
                    MissingAnswerName(t.serverAnswer) + "\n" + pass.LanguageText(kLinePathCase));
    }

    int id = pass.digestMismatch ? kStatusFailed : kStatusComplete;
    pass.SetStatus(id, pass.LanguageText(id));
    pass.HandOff();
    return true;
}
