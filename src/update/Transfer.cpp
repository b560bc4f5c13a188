/*
 * Implements the libcurl callbacks and helpers used by a pass's requests. The manifest body
 * streams through OnManifestHeader and OnManifestData into the pass's PassTransfer. Each of those
 * callbacks enforces the settings' manifestLimit, and on refusing it stores the reason in
 * `problem` and returns 0, which libcurl turns into CURLE_WRITE_ERROR; CurlFailureText maps that
 * error to an empty cause. FetchToMemory handles other bodies with its own limit through a
 * stack-held MemoryTarget, applies SetTransferOptions, and resets the handle afterwards.
 * EscapeUrlPath builds request paths with libcurl's escaping and then restores the slashes.
 */
#include "update/Transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/PerfCounter.h"
#include "update/DownloaderThread.h"

namespace {

// Where FetchToMemory's write callback puts the bytes: the caller's body and the most it may hold.
struct MemoryTarget {
    std::string* body;
    size_t limit;
};

size_t OnMemoryData(char* data, size_t size, size_t count, void* target) {
    auto& memory = *static_cast<MemoryTarget*>(target);
    const size_t n = size * count;
    // Returning 0 instead of n makes libcurl abort with CURLE_WRITE_ERROR; the body keeps what
    // arrived before the chunk that would cross the limit.
    if (memory.body->size() + n > memory.limit) {
        return 0;
    }
    memory.body->append(data, n);
    return n;
}

std::string TooLarge(const TDownloaderThread& pass) {
    return "The updates list is larger than " + std::to_string(pass.settings.manifestLimit) +
           " bytes.";
}

}  // namespace

size_t OnManifestHeader(char* line, size_t size, size_t count, void* thread) {
    auto& pass = *static_cast<TDownloaderThread*>(thread);
    PassTransfer& transfer = pass.transfer();
    const size_t n = size * count;
    std::string header(line, n);
    if (header.find("Content-Length:") != std::string::npos) {
        // The value starts after the first colon, and sscanf skips the blank in front of the
        // digits.
        const char* value = header.c_str() + header.find(':') + 1;
        long long length = 0;
        // A header without a number leaves the bars as they are.
        if (std::sscanf(value, "%lld", &length) == 1) {
            // A zero or negative length passes this check, and max clamps it so nothing is
            // reserved.
            if (length > 0 && static_cast<uint64_t>(length) > pass.settings.manifestLimit) {
                transfer.problem = TooLarge(pass);
                return 0;
            }
            try {
                // The body arrives into room of its announced size, not into a text that
                // doubles (and briefly holds twice) as it grows.
                transfer.manifest.reserve(static_cast<size_t>(std::max(length, 0LL)));
            } catch (const std::bad_alloc&) {
                transfer.problem = "Not enough memory for the updates list.";
                return 0;
            }
            // Both bars restart at 0 of the announced length, so 2500000 bytes gives each bar a
            // maximum of 2500000.
            pass.SetFilePosition(0);
            pass.SetFileMax(length);
            pass.SetTotalPosition(0);
            pass.SetTotalMax(length);
            pass.HandOff();
        }
    }
    return n;
}

size_t OnManifestData(char* data, size_t size, size_t count, void* thread) {
    auto& pass = *static_cast<TDownloaderThread*>(thread);
    PassTransfer& transfer = pass.transfer();
    const size_t n = size * count;
    // The limit is checked before appending, so the body never exceeds it; a chunk that would
    // cross it stops the whole request.
    if (transfer.manifest.size() + n > pass.settings.manifestLimit) {
        transfer.problem = TooLarge(pass);
        return 0;
    }
    try {
        transfer.manifest.append(data, n);
    } catch (const std::bad_alloc&) {
        transfer.problem = "Not enough memory for the updates list.";
        return 0;
    }
    const auto received = static_cast<int64_t>(transfer.manifest.size());

    // The total bar's maximum is only changed by this pass's own hand-offs, which have
    // completed before this point.
    char text[96];
    // Bytes become megabytes by a factor of one millionth, so 1500000 received of a 2500000
    // maximum reads "1.5 MB of 2.5 MB".
    std::snprintf(text, sizeof(text), "%.1f MB of %.1f MB", received * 0.000001,
                  pass.settings.totalBar->Max() * 0.000001);
    pass.SetFilePosition(received);
    pass.SetTotalPosition(received);
    pass.SetSizeText(text);

    // The rate is the whole body received so far divided by the time since rate.sampleTime, which
    // makes it an average rather than the speed of the latest chunk.
    pass.rate.now = QueryPerformanceCounter();
    double seconds =
        static_cast<double>(pass.rate.now - pass.rate.sampleTime) / pass.rate.frequency;
    pass.SetSpeedText(RateText(received / seconds));
    pass.HandOff();
    return n;
}

CURLcode FetchToMemory(CURL* handle, const DownloadSettings& settings, const std::string& url,
                       size_t limit, std::string& body, long& httpStatus, char* errorBuffer) {
    body.clear();
    MemoryTarget target{&body, limit};
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &target);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnMemoryData);
    // The buffer is cleared first so that CurlFailureText can tell whether libcurl wrote a text
    // for this request.
    errorBuffer[0] = '\0';
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer);
    SetTransferOptions(handle, settings);
    CURLcode result = curl_easy_perform(handle);
    httpStatus = ResponseCode(handle);
    // The reset drops every option set here, including the write data pointer to the stack-held
    // target, so the handle keeps no reference to this call's locals.
    curl_easy_reset(handle);
    return result;
}

void SetTransferOptions(CURL* handle, const DownloadSettings& settings) {
    if (settings.skipPeerVerify) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    }
    if (settings.skipHostVerify) {
        curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!settings.caFile.empty()) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, settings.caFile.c_str());
    }
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // With a limit of 1 byte per second, the transfer is aborted once it has received less than
    // that for stallSeconds in a row.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, settings.stallSeconds);
}

std::string CurlFailureText(CURLcode result, const char* errorBuffer) {
    // Write errors come from the pass's callbacks refusing data, and they have already recorded
    // their reason.
    if (result == CURLE_WRITE_ERROR) {
        return {};
    }
    if (errorBuffer && errorBuffer[0] != '\0') {
        std::string text = errorBuffer;
        // Trailing line ends are trimmed so the text sits on one line of the box.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }
    return curl_easy_strerror(result);
}

long ResponseCode(CURL* handle) {
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

void UnescapeSlashes(std::string& url) {
    std::string out;
    out.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        // compare with a count that runs past the end compares fewer characters, so a "%2" at the
        // very end does not match; only the upper-case form is matched.
        if (url.compare(i, 3, "%2F") == 0) {
            out += '/';
            // This skips the escape's two remaining characters, and the loop's ++i passes the
            // third.
            i += 2;
        } else {
            out += url[i];
        }
    }
    url = std::move(out);
}

std::string EscapeUrlPath(CURL* handle, const std::string& path) {
    char* escaped = curl_easy_escape(handle, path.data(), static_cast<int>(path.size()));
    // A null result from libcurl becomes an empty path, and curl_free accepts null.
    std::string result = escaped ? escaped : "";
    curl_free(escaped);
    UnescapeSlashes(result);
    return result;
}
