/*
 * Turns a batch request body into a BatchNames list. DecodeBatchList finds the form field with
 * FindFormField, which decodes keys and values with DecodeFormValue. A "files" value is unpacked
 * by Bunzip2Limited under a byte limit, while a "chunks" value is used as decoded. The names are
 * then counted by their '*' separators and handed out one at a time by BatchNames::Next.
 */
#include "patchserver/BatchList.h"

#include <bzlib.h>

#include <algorithm>

#include "platform/Text.h"

std::string DecodeFormValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // "%41" becomes "A". A "%" too near the end, as in "%4", or with non-hex digits, as in
        // "%zz", is copied unchanged.
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < value.size() && HexDigitValue(value[i + 1]) >= 0 &&
                   HexDigitValue(value[i + 2]) >= 0) {
            out +=
                static_cast<char>(HexDigitValue(value[i + 1]) * 16 + HexDigitValue(value[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool FindFormField(std::string_view body, std::string_view field, std::string& value) {
    size_t start = 0;
    // The loop also runs for the empty pair after a trailing '&' and for an empty body. A key
    // without '=' gives an empty value.
    while (start <= body.size()) {
        size_t end = body.find('&', start);
        if (end == std::string_view::npos) {
            end = body.size();
        }
        std::string_view pair = body.substr(start, end - start);
        size_t eq = pair.find('=');
        std::string_view key = pair.substr(0, eq);
        // Keys are decoded before the comparison, so "fil%65s" matches "files".
        if (DecodeFormValue(key) == field) {
            value =
                eq == std::string_view::npos ? std::string() : DecodeFormValue(pair.substr(eq + 1));
            return true;
        }
        start = end + 1;
    }
    return false;
}

int Bunzip2Limited(std::string_view packed, size_t maxBytes, std::string& out,
                   std::string& message) {
    out.clear();
    bz_stream strm{};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        message = "cannot set up decompression";
        return 500;
    }
    strm.next_in = const_cast<char*>(packed.data());
    strm.avail_in = static_cast<unsigned>(packed.size());
    char buffer[65536];
    int status = 200;
    for (;;) {
        strm.next_out = buffer;
        strm.avail_out = sizeof(buffer);
        int r = BZ2_bzDecompress(&strm);
        size_t produced = sizeof(buffer) - strm.avail_out;
        if (r != BZ_OK && r != BZ_STREAM_END) {
            status = 400;
            message = "the file list is not bzip2 data";
            break;
        }
        // The limit is checked before appending, so out never exceeds maxBytes. With a limit of
        // 100 and 80 bytes held, a piece of 30 is refused.
        if (out.size() + produced > maxBytes) {
            status = 413;
            message = "the file list unpacks to more than " + std::to_string(maxBytes) + " bytes";
            break;
        }
        out.append(buffer, produced);
        if (r == BZ_STREAM_END) {
            // Input used up exactly at a stream end is the normal finish.
            if (strm.avail_in == 0) {
                break;
            }
            // Another stream follows (as parallel compressors write them).
            char* rest = strm.next_in;
            unsigned restBytes = strm.avail_in;
            // The finished stream is ended and decompression set up again, to read the next stream
            // from where the last one stopped.
            BZ2_bzDecompressEnd(&strm);
            strm = bz_stream{};
            if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
                message = "cannot set up decompression";
                return 500;
            }
            strm.next_in = rest;
            strm.avail_in = restBytes;
            continue;
        }
        // No input left and no output made, without a stream end, means the data was cut off.
        if (strm.avail_in == 0 && produced == 0) {
            status = 400;
            message = "the file list ends inside its bzip2 stream";
            break;
        }
    }
    BZ2_bzDecompressEnd(&strm);
    // On any refusal the partial list is dropped.
    if (status != 200) {
        out.clear();
    }
    return status;
}

bool BatchNames::Next(std::string_view& name) {
    if (done_) {
        return false;
    }
    size_t end = list_.find('*', next_);
    // The last name runs to the end of the list: "a*" yields "a" and then an empty name.
    if (end == std::string::npos) {
        end = list_.size();
        done_ = true;
    }
    name = std::string_view(list_).substr(next_, end - next_);
    next_ = end + 1;
    return true;
}

BatchListResult DecodeBatchList(std::string_view body, size_t maxListBytes, size_t maxListNames) {
    BatchListResult result;
    std::string packed, list;
    // A "files" field always wins. "chunks" counts only when there is no "files" field and its
    // value is non-empty. A "files" field with an empty value gets the 400 below.
    const bool chunks = !FindFormField(body, "files", packed) &&
                        FindFormField(body, "chunks", list) && !list.empty();
    if (!chunks && packed.empty()) {
        result.status = 400;
        result.message = "the request has no field \"files\"";
        return result;
    }
    // The chunk list is measured after URL-decoding.
    if (chunks && list.size() > maxListBytes) {
        result.status = 413;
        result.message = "the chunk list is longer than " + std::to_string(maxListBytes) + " bytes";
        return result;
    }
    if (!chunks) {
        result.status = Bunzip2Limited(packed, maxListBytes, list, result.message);
        if (result.status != 200) {
            return result;
        }
    }
    // There is one more name than there are separators. With maxListNames 1000, 999 stars (1000
    // names) pass and 1000 stars are refused.
    if (static_cast<size_t>(std::count(list.begin(), list.end(), '*')) >= maxListNames) {
        result.status = 413;
        result.message = "the file list names more than " + std::to_string(maxListNames) + " files";
        return result;
    }
    result.names = BatchNames(std::move(list), chunks);
    return result;
}
