/*
 * Parses a rules file into a list of rules and matches relative paths against them with a memoised
 * glob matcher. Parse splits the text into lines, skips blank and comment lines, normalises each
 * pattern and records whether it is matched against the whole path or only the last name. Match
 * gathers the flags of every rule that fits a path, and ExcludesFolder lets a scan skip a whole
 * folder. Both mark the rules they use, so Unmatched can afterwards list rules that fitted
 * nothing.
 */
#include "mkpatch/RulesFile.h"

namespace {

// Strips spaces, tabs and carriage returns from both ends, so a "\r" from Windows line ends never
// reaches a keyword or pattern; an all-blank string gives an empty view.
std::string_view Trim(std::string_view s) {
    const char* blanks = " \t\r";
    size_t start = s.find_first_not_of(blanks);
    if (start == std::string_view::npos) {
        return {};
    }
    size_t end = s.find_last_not_of(blanks);
    return s.substr(start, end - start + 1);
}

}  // namespace

namespace {

// Memoised matcher over (pattern position, text position, whether a star there has taken
// characters already): every triple is decided once, so patterns with many stars stay linear
// in pattern length times path length.
class GlobMatcher {
public:
    // Two cells per (pattern position, text position) pair, with positions running up to and
    // including each end; e.g. pattern "*.ini" against "a.ini" needs 2*6*6 = 72 cells, all
    // starting unknown.
    GlobMatcher(std::string_view pattern, std::string_view text)
        : p_(pattern), t_(text), memo_(2 * (pattern.size() + 1) * (text.size() + 1), kUnknown) {}

    bool Match(size_t p, size_t t, bool taking = false) {
        // Cell index is the pair's index times two, plus one when a star at p has already taken
        // characters.
        char& known = memo_[2 * (p * (t_.size() + 1) + t) + (taking ? 1 : 0)];
        if (known == kUnknown) {
            known = Decide(p, t, taking) ? kYes : kNo;
        }
        return known == kYes;
    }

private:
    static constexpr char kUnknown = 0, kYes = 1, kNo = 2;

    bool Decide(size_t p, size_t t, bool taking) {
        if (p == p_.size()) {
            return t == t_.size();
        }
        if (p_[p] == '*') {
            // Two stars are read as one token; a third star is then met at next as a further
            // single star.
            bool doubled = p + 1 < p_.size() && p_[p + 1] == '*';
            size_t next = p + (doubled ? 2 : 1);
            // "**/" also stands for no folder at all, but only before the stars have taken
            // anything: "**/x" matches "x" and "a/x", never "ax".
            if (doubled && !taking && next < p_.size() && p_[next] == '/' && Match(next + 1, t)) {
                return true;
            }
            // The star takes no more characters, or one more (never "/" for a single star).
            return Match(next, t) ||
                   (t < t_.size() && (doubled || t_[t] != '/') && Match(p, t + 1, true));
        }
        // A literal or "?" needs one more character; only stars, handled above, can match at the
        // end of the text.
        if (t == t_.size()) {
            return false;
        }
        if (p_[p] == t_[t] || (p_[p] == '?' && t_[t] != '/')) {
            return Match(p + 1, t + 1);
        }
        return false;
    }

    std::string_view p_, t_;
    std::vector<char> memo_;
};

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view text) {
    return GlobMatcher(pattern, text).Match(0, 0);
}

// Clears earlier rules first, so each call replaces them; a bad line returns at once, leaving the
// rules before it stored. Line numbers count blank and comment lines too, so messages match the
// file.
Status Rules::Parse(std::string_view text) {
    rules_.clear();
    int lineNumber = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = Trim(text.substr(start, end - start));
        start = end + 1;
        ++lineNumber;
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // A "#" starts a trailing comment only after a blank, so "a#b.txt" keeps its "#"; hash is
        // at least 1 here since lines starting with "#" were skipped.
        for (size_t hash = line.find('#'); hash != std::string_view::npos;
             hash = line.find('#', hash + 1)) {
            if (line[hash - 1] == ' ' || line[hash - 1] == '\t') {
                line = Trim(line.substr(0, hash));  // a comment after the rule
                break;
            }
        }
        size_t blank = line.find_first_of(" \t");
        std::string_view keyword = line.substr(0, blank);
        std::string_view pattern =
            blank == std::string_view::npos ? std::string_view() : Trim(line.substr(blank));
        Rule rule{};
        rule.line = lineNumber;
        // Kept only for Unmatched's report, e.g. "exclude logs/".
        rule.text = std::string(keyword) + " " + std::string(pattern);
        if (keyword == "critical") {
            rule.kind = Kind::Critical;
        } else if (keyword == "once") {
            rule.kind = Kind::Once;
        } else if (keyword == "exclude") {
            rule.kind = Kind::Exclude;
        } else {
            return Status::Failed("line " + std::to_string(lineNumber) + ": unknown rule \"" +
                                  std::string(keyword) + "\" (critical, once or exclude)");
        }
        if (pattern.empty()) {
            return Status::Failed("line " + std::to_string(lineNumber) + ": \"" +
                                  std::string(keyword) + "\" needs a pattern");
        }
        rule.pattern.assign(pattern);
        for (char& c : rule.pattern) {
            if (c == '\\') {
                c = '/';
            }
        }
        while (rule.pattern.size() > 1 && rule.pattern.front() == '/') {
            rule.pattern.erase(0, 1);  // "/x" means x at the top of the game folder
            rule.anchored = true;
        }
        if (rule.pattern.back() == '/') {
            rule.pattern += "**";
        }
        rule.anchored = rule.anchored || rule.pattern.find('/') != std::string::npos;
        rules_.push_back(std::move(rule));
    }
    return {};
}

// Every rule is tried, and flags are only ever set, never cleared, so one path can come back both
// critical and excluded.
RuleFlags Rules::Match(std::string_view path) const {
    RuleFlags flags;
    size_t slash = path.rfind('/');
    // Unanchored patterns see only the part after the last "/", e.g. "x.tmp" for "a/b/x.tmp".
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (const Rule& rule : rules_) {
        if (!GlobMatch(rule.pattern, rule.anchored ? path : name)) {
            continue;
        }
        rule.matched = true;
        switch (rule.kind) {
            case Kind::Critical:
                flags.critical = true;
                break;
            case Kind::Once:
                flags.once = true;
                break;
            case Kind::Exclude:
                flags.excluded = true;
                break;
        }
    }
    return flags;
}

bool Rules::ExcludesFolder(std::string_view path) const {
    for (const Rule& rule : rules_) {
        std::string_view pattern = rule.pattern;
        if (rule.kind == Kind::Exclude && pattern.size() > 3 &&
            pattern.substr(pattern.size() - 3) == "/**" &&
            GlobMatch(pattern.substr(0, pattern.size() - 3), path)) {
            rule.matched = true;
            return true;
        }
    }
    return false;
}

// Lists each rule that neither Match nor ExcludesFolder marked, as "line N: keyword pattern".
std::vector<std::string> Rules::Unmatched() const {
    std::vector<std::string> unmatched;
    for (const Rule& rule : rules_) {
        if (!rule.matched) {
            unmatched.push_back("line " + std::to_string(rule.line) + ": " + rule.text);
        }
    }
    return unmatched;
}
