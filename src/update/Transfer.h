#pragma once
// libcurl plumbing shared by the pass's requests: the state of the request in progress, the
// manifest callbacks, TLS switches and the escaping of file paths in request addresses.

#include <bzlib.h>
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "update/StreamWriter.h"

struct DownloadSettings;
struct File;

// The request a pass has in progress and where its bytes go. Update thread only.
struct PassTransfer {
    PassTransfer(GameFolder& folder, DiskSync& sync) : writer(folder, sync) {}

    CURL* handle = nullptr;  // the pass's own handle (large files get one each)
    std::string url;         // of the request in progress

    // The manifest request: the body as it arrives, and why the request was stopped (for its
    // box).
    std::string manifest;
    std::string problem;
    // libcurl's text for the last failed request of `handle` (CURLOPT_ERRORBUFFER).
    char curlError[CURL_ERROR_SIZE] = {};

    // File requests. `current` is the entry being transferred, in the list of the current
    // stage; `end` the entry after the last one the running request delivers (nullptr: the end
    // marker): bytes that arrive once `current` has reached it are an error. `firstEntry` is
    // the entry whose data opened the stage.
    File* current = nullptr;
    const File* end = nullptr;
    const File* firstEntry = nullptr;
    // Whether `current` has received bytes: its output is open (or its copy is being collected
    // for the batch workers).
    bool entryStarted = false;
    int lastBzResult = BZ_OK;
    StreamWriter writer;        // the stream being unpacked here as it arrives
    std::string serverAnswer;   // the last answer that was not bzip2 data
    std::string deferredError;  // raised once curl_easy_perform has returned
    uint64_t received = 0;      // bytes of the download stage so far
    // Of `total`, what the chunk stage delivered before the .bz2 requests (the total bar and
    // the size text count from here).
    uint64_t doneBefore = 0;
    uint64_t total = 0;  // bytes the download stage fetches (set by the check stage)
};

// Header callback of the manifest request: a "Content-Length:" line resets both bars to 0 of
// the announced length (a header without a number is ignored). A length above the settings'
// manifestLimit stops the request, with the reason in the transfer's `problem`.
size_t OnManifestHeader(char* line, size_t size, size_t count, void* thread);

// Write callback of the manifest request: collects the body in memory and shows how much
// has arrived and the average rate. A body that grows past manifestLimit, or that memory
// cannot hold, stops the request with the reason in `problem`.
size_t OnManifestData(char* data, size_t size, size_t count, void* thread);

// Fetches `url` with `handle` into `body`, which may grow to `limit` bytes (a longer answer
// stops the request with CURLE_WRITE_ERROR), with the settings' TLS and stall options; the
// handle is reset afterwards. Returns libcurl's result; `httpStatus` gets the answer's status
// (0 without one) and `errorBuffer` (CURL_ERROR_SIZE bytes) libcurl's text.
CURLcode FetchToMemory(CURL* handle, const DownloadSettings& settings, const std::string& url,
                       size_t limit, std::string& body, long& httpStatus, char* errorBuffer);

// Turns the TLS checks off where the settings ask for it, points them at the settings' CA
// file when there is one, and keeps a transfer that has stalled for the settings' stall time
// (two minutes unless told) from holding the pass forever.
void SetTransferOptions(CURL* handle, const DownloadSettings& settings);

// Why a request failed, for the box's cause: libcurl's detailed text from `errorBuffer`
// ("Failed to connect to host port 80: Connection refused"), or the short text of `result`
// when the buffer is empty. "" for a request that a write callback of the pass stopped: the
// box already says why.
std::string CurlFailureText(CURLcode result, const char* errorBuffer);

// The HTTP status of the request `handle` made last (0 when there was no answer).
long ResponseCode(CURL* handle);

// Percent-encodes a UTF-8 path with "/" separators for a request address: every byte but
// letters, digits, "-", ".", "_" and "~" is escaped, then "%2F" is turned back into "/".
std::string EscapeUrlPath(CURL* handle, const std::string& path);

// Replaces every "%2F" in `url` by "/".
void UnescapeSlashes(std::string& url);
