/*
 * Converts the repository record between its in-memory PublishState and the line-oriented state
 * file text. FormatPublishState writes a comment line, the newest timestamp, then one line per
 * removed entry and retired index, and the serial. ParsePublishState rebuilds the state line by
 * line, in any order; a repeated "newest" or "serial" line overwrites the earlier one.
 * ReadPublishState reads the file and hands the text to the parser.
 */
#include "mkpatch/PublishState.h"

#include <cerrno>
#include <cmath>

#include "mkpatch/ManifestFile.h"
#include "platform/FileIo.h"
#include "update/Sha256.h"

std::string FormatPublishState(const PublishState& state) {
    std::string text = "# mkpatch's record of this repository; launchers never read it\n";
    text += "newest " + TimestampText(state.newestTimestamp) + "\n";
    for (const RemovedEntry& entry : state.removed) {
        text += "removed " + std::to_string(entry.since) + " " + entry.relative + "\n";
    }
    for (const RetiredIndex& index : state.retiredIndexes) {
        text += "index " + std::to_string(index.since) + " " + index.digest + "\n";
    }
    // A serial of 0 is written as no line at all, and parsing a text without one gives 0 again.
    if (state.serial != 0) {
        text += "serial " + std::to_string(state.serial) + "\n";
    }
    return text;
}

Status ParsePublishState(const std::string& text, PublishState& state) {
    // Resetting first keeps whatever the caller passed in from mixing with the parsed items.
    state = PublishState();
    int lineNumber = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        // Past the last line, start becomes size + 1 and the loop ends, so a trailing newline
        // yields no extra empty line.
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        auto damaged = [&] {
            return Status::Failed("line " + std::to_string(lineNumber) + " is damaged");
        };
        if (line.rfind("newest ", 0) == 0) {
            // An infinite or NaN value is rejected, since later timestamps must be chosen above
            // this one.
            if (!ParseTimestampText(line.substr(7), state.newestTimestamp) ||
                !std::isfinite(state.newestTimestamp)) {
                return damaged();
            }
        } else if (line.rfind("removed ", 0) == 0) {
            // For "removed 12 a b", the blank is at 10, the digits are "12" and the path is "a b".
            // At most 18 digits keeps stoll within int64_t.
            size_t blank = line.find(' ', 8);
            if (blank == std::string::npos || blank == 8 || blank + 1 == line.size() ||
                line.find_first_not_of("0123456789", 8) != blank || blank - 8 > 18) {
                return damaged();
            }
            state.removed.push_back(
                {line.substr(blank + 1), std::stoll(line.substr(8, blank - 8))});
        } else if (line.rfind("serial ", 0) == 0) {
            const std::string digits = line.substr(7);
            // Nineteen digits always fit in uint64_t, so stoull cannot overflow.
            if (digits.empty() || digits.size() > 19 ||
                digits.find_first_not_of("0123456789") != std::string::npos) {
                return damaged();
            }
            state.serial = std::stoull(digits);
        } else if (line.rfind("index ", 0) == 0) {
            size_t blank = line.find(' ', 6);
            Sha256Digest digest;
            if (blank == std::string::npos || blank == 6 ||
                line.find_first_not_of("0123456789", 6) != blank || blank - 6 > 18 ||
                !ParseSha256Hex(std::string_view(line).substr(blank + 1), digest)) {
                return damaged();
            }
            state.retiredIndexes.push_back(
                {line.substr(blank + 1), std::stoll(line.substr(6, blank - 6))});
        } else {
            return damaged();
        }
    }
    return {};
}

Status ReadPublishState(const std::string& path, PublishState& state) {
    state = PublishState();
    std::string text;
    if (Status status = ReadWholeFile(path, text); !status.ok()) {
        // A missing file is not an error; the state reset above is then the result.
        return status.code() == ENOENT ? Status() : status;
    }
    return ParsePublishState(text, state).About(path);
}
