#pragma once
// mkpatch's rules file: which files of the game folder are critical, fetched once, or left
// out of the repository. docs/repository-format.md describes the syntax:
//
//   # a comment
//   critical  system/game.bin
//   once      config/*.ini
//   exclude   **/*.tmp
//   exclude   logs/
//
// One rule per line: a keyword, blanks, a pattern (the rest of the line). Patterns match paths
// relative to the game folder with "/" between folders ("\" in a pattern counts as "/"),
// letter case as written: "*" matches any run of characters within one name, "?" one
// character, "**" any run including "/" ("**/" also matches no folder at all). A pattern
// without "/" matches a file's name in any folder; a pattern with "/" matches the whole path;
// a pattern ending with "/" matches everything below that folder. Every matching rule applies;
// "exclude" wins over the others.

#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

struct RuleFlags {
    bool critical = false;
    bool once = false;
    bool excluded = false;
};

class Rules {
public:
    // Parses a rules file's text. Fails with a message naming the line when a line is not a
    // rule.
    Status Parse(std::string_view text);

    // The flags for `path` (relative, "/" between folders).
    RuleFlags Match(std::string_view path) const;

    // True when an exclude rule covers everything below the folder `path` (a pattern ending
    // with "/" or "/**" whose front matches the folder), so the folder need not be entered.
    bool ExcludesFolder(std::string_view path) const;

    bool empty() const { return rules_.empty(); }

private:
    enum class Kind { Critical, Once, Exclude };
    struct Rule {
        Kind kind;
        std::string pattern;  // "/" separators, "/**" put in place of a trailing "/"
        bool anchored;        // matches the whole path, not only the file name
    };
    std::vector<Rule> rules_;
};

// Glob match of `text` against `pattern` with "*", "?" and "**" as described above.
bool GlobMatch(std::string_view pattern, std::string_view text);
