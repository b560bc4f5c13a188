/*
 * Tests the parser for a text string table, where each line is an id and a quoted text, and
 * LanguageBlock, which collects consecutive strings starting at an id. It covers both a parsed
 * table and the string resources of a written module, and checks that parse errors name the
 * 1-based line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ResourceEditor.h"
#include "platform/Resources.h"
#include "support/TestSupport.h"
#include "update/StringTable.h"

namespace {

TEST(StringTableTest, ParsesEscapesAndSkipsCommentsAndBlankLines) {
    StringTable table;
    Status status = ParseStringTable(
        "# the table\r\n"
        "\n"
        "  \t# indented comment\n"
        "0 \"Font|Face\"\r\n"
        "1\t\"a \\\"quoted\\\" \\\\ line\\nbreak\"  \n"
        "100 \"\"",
        table);
    ASSERT_TRUE(status.ok()) << status.ToString();
    EXPECT_EQ(table,
              (StringTable{{0, "Font|Face"}, {1, "a \"quoted\" \\ line\nbreak"}, {100, ""}}));
    EXPECT_EQ(LanguageBlock(table, 0),
              (std::vector<std::string>{"Font|Face", "a \"quoted\" \\ line\nbreak"}));
    // The block at 100 is empty because its first string is already empty.
    EXPECT_TRUE(LanguageBlock(table, 100).empty());  // a block ends at its first empty line
}

// Only the escapes shown above are known, so \t is refused. An id out of range reports "expected
// an id", and a duplicate is reported at the line where the id appears a second time.
TEST(StringTableTest, RefusesMalformedLinesNamingThem) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"x \"text\"", "line 1: expected an id"},
        {"# comment\n\"no id\"", "line 2: expected an id"},
        {"1 text", "line 1: expected a quoted text"},
        {"1", "line 1: expected a quoted text"},
        {"1 \"open", "line 1: unterminated text"},
        {"1 \"ends in a backslash\\", "line 1: unfinished escape"},
        {"1 \"tab \\t\"", "line 1: unknown escape"},
        {"1 \"a\" b", "line 1: text after the closing quote"},
        {"1 \"a\"\n2 \"b\"\n1 \"c\"", "line 3: id given twice"},
        {"99999999999 \"a\"", "line 1: expected an id"},  // out of range
    };
    for (const Case& c : cases) {
        StringTable table;
        Status status = ParseStringTable(c.text, table);
        EXPECT_FALSE(status.ok()) << c.text;
        EXPECT_EQ(status.ToString(), c.error) << c.text;
    }
}

// Block 0 stops at the missing id 2 even though 3 exists, and the RCData resource with id 2 is not
// a string. Block 100 stops at the empty 101, and id 200 has no string.
TEST(StringTableTest, BlocksFromResourcesEndAtTheFirstEmptyOrMissingId) {
    ResourceEditor editor;
    editor.Set(ResourceType::String, 0, "Cambria|Caladea");
    editor.Set(ResourceType::String, 1, "one");
    editor.Set(ResourceType::String, 3, "after a gap");
    editor.Set(ResourceType::String, 100, "Arabic|Face");
    editor.Set(ResourceType::String, 101, "");
    editor.Set(ResourceType::String, 102, "after an empty line");
    editor.Set(ResourceType::RCData, 2, "not a string");
    TempDir dir;
    // The module is written to disk and reopened, so LanguageBlock reads the strings through
    // ResourceModule.
    ASSERT_TRUE(Ok(editor.Write(dir.path() + "exe")));
    ResourceModule module;
    ASSERT_TRUE(Ok(module.Open(dir.path() + "exe")));
    EXPECT_THAT(LanguageBlock(module, 0), testing::ElementsAre("Cambria|Caladea", "one"));
    EXPECT_THAT(LanguageBlock(module, 100), testing::ElementsAre("Arabic|Face"));
    EXPECT_TRUE(LanguageBlock(module, 200).empty());
}

}  // namespace
