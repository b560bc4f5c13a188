// mkpatch's rules file: parsed, then every rule matched against paths as mkpatch does while
// it scans a game folder (the flags of each file, and whether a folder need be entered).
//
// Input: the rules file's text; after a zero byte, optionally, paths to match, one a line
// (a few paths of a typical game folder otherwise).
//
// Checks: for short patterns and paths the memoised matcher agrees with a plain backtracking
// one written from the documented rules.

#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "mkpatch/RulesFile.h"

namespace {

// "*" any run within one name, "?" one character but "/", "**" any run, "**/" also nothing.
bool ReferenceMatch(std::string_view p, std::string_view t) {
    if (p.empty()) {
        return t.empty();
    }
    if (p[0] == '*') {
        const bool doubled = p.size() > 1 && p[1] == '*';
        std::string_view rest = p.substr(doubled ? 2 : 1);
        if (doubled && !rest.empty() && rest[0] == '/' && ReferenceMatch(rest.substr(1), t)) {
            return true;
        }
        for (size_t n = 0; n <= t.size(); ++n) {
            if (ReferenceMatch(rest, t.substr(n))) {
                return true;
            }
            if (n < t.size() && !doubled && t[n] == '/') {
                return false;
            }
        }
        return false;
    }
    if (t.empty()) {
        return false;
    }
    if (p[0] == t[0] || (p[0] == '?' && t[0] != '/')) {
        return ReferenceMatch(p.substr(1), t.substr(1));
    }
    return false;
}

std::vector<std::string> Lines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string_view::npos ? text.size() : end;
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t zero = input.find('\0');
    const std::string_view text = input.substr(0, zero);
    std::vector<std::string> paths = {"system/game.bin", "data/maps/a.map", "config/player.ini",
                                      "logs/today.log",  "readme.txt",      "a/b/c/d.tmp"};
    if (zero != std::string_view::npos) {
        paths = Lines(input.substr(zero + 1));
    }

    Rules rules;
    if (const Status status = rules.Parse(text); !status.ok()) {
        FuzzCheck(!status.message().empty(), "a refused rules file without a reason");
        return 0;
    }
    for (const std::string& path : paths) {
        rules.Match(path);
        for (size_t slash = path.find('/'); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            rules.ExcludesFolder(path.substr(0, slash));
        }
    }
    // The patterns as written, against the paths, where backtracking stays cheap.
    for (const std::string& line : Lines(text)) {
        const size_t blank = line.find_first_of(" \t");
        if (blank == std::string::npos || line.size() - blank > 12) {
            continue;
        }
        const std::string pattern = line.substr(blank + 1);
        for (const std::string& path : paths) {
            if (path.size() <= 16) {
                FuzzCheck(GlobMatch(pattern, path) == ReferenceMatch(pattern, path),
                          "the glob matcher and the reference disagree");
            }
        }
    }
    return 0;
}
