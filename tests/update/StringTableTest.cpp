#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ResourceEditor.h"
#include "platform/Resources.h"
#include "support/TestSupport.h"
#include "update/StringTable.h"

namespace {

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
    std::string error;
    ASSERT_TRUE(editor.Write(dir.path() + "exe", error)) << error;
    ResourceModule module;
    ASSERT_TRUE(module.Open(dir.path() + "exe", error)) << error;
    EXPECT_THAT(LanguageBlock(module, 0), testing::ElementsAre("Cambria|Caladea", "one"));
    EXPECT_THAT(LanguageBlock(module, 100), testing::ElementsAre("Arabic|Face"));
    EXPECT_TRUE(LanguageBlock(module, 200).empty());
}

}  // namespace
