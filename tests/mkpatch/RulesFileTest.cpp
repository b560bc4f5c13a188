/*
 * Checks GlobMatch on its own and through Rules, which Parse fills from rule-file text and which
 * Match, ExcludesFolder and Unmatched then read. Each rule line is a kind ("critical", "once" or
 * "exclude") and a pattern. Match gives every path a RuleFlags with one boolean per kind.
 * Unmatched is read after the matching calls, so it reflects which rules those calls used.
 */
#include <gtest/gtest.h>

#include "mkpatch/RulesFile.h"

namespace {

TEST(GlobTest, MatchesStarsWithinAndAcrossFolders) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    } cases[] = {
        {"*.txt", "a.txt", true},
        {"*.txt", "dir/a.txt", false},  // "*" stays within one name
        {"?.txt", "a.txt", true},
        {"?.txt", "ab.txt", false},
        {"a?b", "a/b", false},
        {"**/*.tmp", "x.tmp", true},  // "**/" may be no folder at all
        {"**/*.tmp", "a/b/x.tmp", true},
        {"**/x*.txt", "a/x/b/xy.txt", true},
        // "**/" is no folder or folders: the stars never take the front of the name.
        {"**/x.tmp", "ax.tmp", false},
        {"**/x.tmp", "d/ax.tmp", false},
        {"a/**/b", "a/xb", false},
        {"a/**/b", "a/b", true},
        {"a/**/b", "a/x/y/b", true},
        {"logs/**", "logs/a/b.log", true},
        {"logs/**", "logsx/a", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"data/*/map.bin", "data/x/map.bin", true},
        {"data/*/map.bin", "data/x/y/map.bin", false},
        {"Game.BIN", "game.bin", false},  // letter case as written
        {"", "", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GlobMatch(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
    }
    // Many stars against a long name: decided quickly, not by exponential backtracking.
    EXPECT_FALSE(GlobMatch("*a*a*a*a*a*a*a*a*a*a*b", std::string(3000, 'a')));
}

TEST(RulesTest, AppliesEveryMatchingRuleAndExcludeWins) {
    Rules rules;
    Status status = rules.Parse(
        "# rules\n"
        "critical  system\\game.bin\r\n"
        "\n"
        "   once\tconfig/*.ini  \n"
        "critical *.ini\n"
        "exclude **/*.tmp\n"
        "exclude logs/\n"
        "exclude /top.txt\n"
        "once *.tmp\n");
    ASSERT_TRUE(status.ok()) << status.ToString();
    struct Case {
        const char* path;
        bool critical, once, excluded;
    } cases[] = {
        {"system/game.bin", true, false, false},
        {"other/system/game.bin", false, false, false},  // a path pattern is anchored
        {"config/a.ini", true, true, false},
        {"deep/b.ini", true, false, false},  // a name pattern matches in any folder
        {"x/y.tmp", false, true, true},
        {"logs/today/1.log", false, false, true},
        {"top.txt", false, false, true},
        {"sub/top.txt", false, false, false},
        {"plain.dat", false, false, false},
    };
    for (const Case& c : cases) {
        RuleFlags flags = rules.Match(c.path);
        EXPECT_EQ(flags.critical, c.critical) << c.path;
        EXPECT_EQ(flags.once, c.once) << c.path;
        EXPECT_EQ(flags.excluded, c.excluded) << c.path;
    }
}

// A "#" starts a comment only after whitespace. The logs/ rule is used only through ExcludesFolder
// and is still not listed, so only the *.tmp rule, never met by a path, is reported with its line
// number.
TEST(RulesTest, TakesCommentsAfterRulesAndNamesRulesThatMatchedNothing) {
    Rules rules;
    Status status = rules.Parse(
        "critical  system/game.bin    # the executable is always verified\n"
        "once      a#b.ini\n"
        "exclude   logs/\t# never published\n"
        "exclude   *.tmp\n");
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_TRUE(rules.Match("system/game.bin").critical);
    EXPECT_TRUE(rules.Match("a#b.ini").once);  // a "#" inside a pattern stays
    EXPECT_TRUE(rules.ExcludesFolder("logs"));
    EXPECT_EQ(rules.Unmatched(), (std::vector<std::string>{"line 4: exclude *.tmp"}));
}

// Line numbers count blank lines, and rule kinds are matched with their letter case.
TEST(RulesTest, RefusesLinesThatAreNotRules) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"critical a\nmandatory b\n", "line 2: unknown rule \"mandatory\""},
        {"\n\nonce\n", "line 3: \"once\" needs a pattern"},
        {"Exclude x\n", "line 1: unknown rule \"Exclude\""},
    };
    for (const Case& c : cases) {
        Rules rules;
        Status status = rules.Parse(c.text);
        EXPECT_FALSE(status.ok()) << c.text;
        // rfind at position 0 tests for a prefix, so a message may carry more text after the
        // expected part.
        EXPECT_EQ(status.ToString().rfind(c.error, 0), 0u) << status.ToString();
    }
}

}  // namespace
