#pragma once
// libcurl plumbing shared by the pass's requests: the manifest callbacks, TLS switches and
// the escaping of file paths in request addresses.

#include <curl/curl.h>

#include <cstddef>
#include <string>

struct DownloadSettings;

// Header callback of the manifest request: a "Content-Length:" line resets both bars to 0 of
// the announced length (a header without a number is ignored). A length above the settings'
// manifestLimit stops the request, with the reason in the pass's transferProblem.
size_t OnManifestHeader(char* line, size_t size, size_t count, void* thread);

// Write callback of the manifest request: collects the body in memory and shows how much
// has arrived and the average rate. A body that grows past manifestLimit, or that memory
// cannot hold, stops the request with the reason in transferProblem.
size_t OnManifestData(char* data, size_t size, size_t count, void* thread);

// Turns the TLS checks off where the settings ask for it, and keeps a transfer that has
// stalled for two minutes from holding the pass forever.
void SetTransferOptions(CURL* handle, const DownloadSettings& settings);

// Percent-encodes a UTF-8 path with "/" separators for a request address: every byte but
// letters, digits, "-", ".", "_" and "~" is escaped, then "%2F" is turned back into "/".
std::string EscapeUrlPath(CURL* handle, const std::string& path);

// Replaces every "%2F" in `url` by "/".
void UnescapeSlashes(std::string& url);
