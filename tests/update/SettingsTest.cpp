/*
 * Tests how a scrambled settings record, stored as an RCDATA resource, is decoded into Settings
 * and encoded back by EncodeSettingsRecord. Helpers build records from counted UTF-16 fields, and
 * SettingsFile scrambles each record and places it in a module next to a decoy resource. Each test
 * builds Settings from that module and checks the decoded fields, the switch rule, the extensions
 * after the "EXT1" marker, or the error raised for a bad record. Separate tests fix the scramble
 * table, rectangle parsing and the bounds that ReadCountedText keeps.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "platform/Exception.h"
#include "platform/ResourceEditor.h"
#include "platform/ResourceFormat.h"
#include "platform/Resources.h"
#include "support/TestSupport.h"
#include "update/Settings.h"

namespace {

// One counted field of a plain record.
std::string Field(std::u16string_view text) {
    // Each field is a 16-bit little-endian count of code units followed by each unit, low byte
    // first; for example, u"r" becomes the four bytes 01 00 72 00.
    std::string out;
    out += static_cast<char>(text.size() & 0xFF);
    out += static_cast<char>(text.size() >> 8);
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// Produces the six fields in the order the decoder reads them: reserved text, base address,
// shortcut name, the noShortcut switch, the spare switch and the game path. The two switch texts
// are parameters so that tests can vary them.
std::string SixFields(std::u16string_view noShortcut = u"0", std::u16string_view spare = u"1") {
    return Field(u"r") + Field(u"http://h/") + Field(u"Play") + Field(noShortcut) + Field(spare) +
           Field(u"system\\game.bin");
}

// A module whose RCDATA 64832 holds `plain` scrambled (or no such resource).
class SettingsFile : public ResourceFile {
public:
    // Passing nullopt produces a module that has no settings resource at all, only the decoy.
    explicit SettingsFile(std::optional<std::string> plain) : ResourceFile(Contents(plain)) {}

private:
    // Resource 1 is a decoy, so the decoder has to find the record by kSettingsResourceId rather
    // than take the first RCDATA. ScrambleSettings works in place, so the scrambled bytes are the
    // ones stored.
    static std::vector<std::pair<int, std::string>> Contents(std::optional<std::string> plain) {
        std::vector<std::pair<int, std::string>> rcdata = {{1, "not the settings"}};
        if (plain) {
            ScrambleSettings(*plain);
            rcdata.emplace_back(kSettingsResourceId, *plain);
        }
        return rcdata;
    }
};

TEST(SettingsTest, DecodesTheSixFields) {
    // Bytes after the sixth field that do not start with the marker are ignored. The count of
    // extras stays 0, fields the record lacks keep the Settings() defaults, and the third
    // constructor argument becomes lastTimestamp.
    SettingsFile file(SixFields() + "trailing bytes are ignored");
    Settings s(file.module(), kSettingsResourceId, 42.5);
    EXPECT_EQ(s.reservedText, u"r");
    EXPECT_EQ(s.baseAddress, u"http://h/");
    EXPECT_EQ(s.shortcutName, u"Play");
    EXPECT_EQ(s.gamePath, u"system\\game.bin");
    EXPECT_FALSE(s.noShortcut);
    EXPECT_TRUE(s.spareFlag);
    EXPECT_EQ(s.lastTimestamp, 42.5);
    EXPECT_EQ(s.extraFieldCount, 0);
    EXPECT_EQ(s.websiteAddress, Settings().websiteAddress);  // the build's default
}

// A switch is off only when its text is exactly "0". Empty, "00", " 0" and a letter O all leave it
// on.
TEST(SettingsTest, OnlyTheTextZeroTurnsASwitchOff) {
    const struct {
        std::u16string text;
        bool on;
    } cases[] = {{u"0", false}, {u"1", true},  {u"", true},
                 {u"00", true}, {u" 0", true}, {u"O", true}};
    for (const auto& c : cases) {
        SettingsFile file(SixFields(c.text, c.text));
        Settings s(file.module(), kSettingsResourceId, 0.0);
        EXPECT_EQ(s.noShortcut, c.on) << "\"" << std::string(c.text.begin(), c.text.end()) << "\"";
        EXPECT_EQ(s.spareFlag, c.on);
    }
}

TEST(SettingsTest, AllCountsZeroGiveEmptyTextsAndBothSwitchesOn) {
    // Twelve zero bytes are six zero counts of two bytes each, the shortest record that is
    // accepted. Empty switch texts are not "0", so both switches are on.
    SettingsFile file(std::string(12, '\0'));
    Settings s(file.module(), kSettingsResourceId, 0.0);
    EXPECT_TRUE(s.reservedText.empty() && s.baseAddress.empty() && s.shortcutName.empty() &&
                s.gamePath.empty());
    EXPECT_TRUE(s.noShortcut);
    EXPECT_TRUE(s.spareFlag);
}

TEST(SettingsTest, TextsKeepTheirCodeUnits) {
    // A lone surrogate and a NUL survive; nothing is trimmed.
    std::u16string odd = u" a\0b ";
    // A lone high surrogate is appended, so the text is not valid UTF-16. The decoder must copy
    // code units without checking them.
    odd += char16_t(0xD800);
    SettingsFile file(Field(u"") + Field(odd) + Field(u"") + Field(u"0") + Field(u"0") +
                      Field(u"x"));
    Settings s(file.module(), kSettingsResourceId, 0.0);
    EXPECT_EQ(s.baseAddress, odd);
}

// The cases are: no resource; an empty record; 11 bytes, one short of six counts; a count of 5
// units (10 bytes) with only 3 bytes left; and a record cut by one byte. Each must throw "No
// resource!" and show exactly one error box.
TEST(SettingsTest, MissingOrOverrunningRecordsAreAMissingResource) {
    const struct {
        const char* name;
        std::optional<std::string> plain;
    } cases[] = {
        {"no resource", std::nullopt},
        {"empty resource", std::string()},
        {"eleven bytes", std::string(11, '\0')},
        {"count past the end", Field(u"a") + Field(u"b") + std::string("\x05\0abc", 5)},
        {"odd byte count", SixFields().substr(0, SixFields().size() - 1)},
    };
    for (const auto& c : cases) {
        SettingsFile file(c.plain);
        // The recorder is created inside the loop so that each case counts only its own boxes; the
        // box is shown as well as the exception being thrown.
        MessageBoxRecorder boxes;
        try {
            Settings s(file.module(), kSettingsResourceId, 0.0);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "No resource!") << c.name;
        }
        ASSERT_EQ(boxes.boxes().size(), 1u) << c.name;
        EXPECT_EQ(boxes.boxes()[0].text, "No settings. Please use Kitforge.exe");
        EXPECT_EQ(boxes.boxes()[0].caption, "Error");
        EXPECT_EQ(boxes.boxes()[0].icon, MessageIcon::Error);
    }
}

TEST(SettingsTest, ExtraAddressesFollowTheMarker) {
    // After the marker, counted extras fill the extra addresses in a fixed order. Here two are
    // given, so extraFieldCount is 2 and discord keeps its default. An empty text is a real value:
    // it replaces the forum default.
    SettingsFile file(SixFields() + "EXT1" + Field(u"http://news/") + Field(u""));
    Settings s(file.module(), kSettingsResourceId, 0.0);
    EXPECT_EQ(s.extraFieldCount, 2);
    EXPECT_EQ(s.newsAddress, u"http://news/");
    EXPECT_EQ(s.forumAddress, u"");
    EXPECT_EQ(s.discordAddress, Settings().discordAddress);
    EXPECT_EQ(s.baseAddress, u"http://h/");
}

// The marker followed by something that is not counted texts up to the end: the launcher reads
// the six fields as a record without extra addresses rather than refusing to start.
TEST(SettingsTest, AMalformedExtensionIsIgnored) {
    // The three tails are: a field followed by a count of 9 with no bytes; a count of 5 with only
    // 2 bytes; and one byte, too short for a count. Each sets malformedExtension and drops the
    // extras, and re-encoding gives the bare six fields with no marker.
    for (const std::string& after :
         {Field(u"n") + std::string("\x09\0", 2), std::string("\x05\0ab", 4), std::string("x")}) {
        SettingsFile file(SixFields() + "EXT1" + after);
        Settings s(file.module(), kSettingsResourceId, 0.0);
        EXPECT_EQ(s.baseAddress, u"http://h/");
        EXPECT_EQ(s.extraFieldCount, 0);
        EXPECT_EQ(s.newsAddress, Settings().newsAddress);
        EXPECT_TRUE(s.malformedExtension);
        EXPECT_EQ(EncodeSettingsRecord(s), SixFields());
    }
}

// The news rectangle follows the six addresses and the manifest key follows it; fields after
// the key belong to a later version: kept byte for byte on rewrite.
TEST(SettingsTest, TheNewsRectangleManifestKeyAndLaterFieldsSurviveARewrite) {
    // Six extra addresses; the seventh extra is the news rectangle, the eighth the manifest key,
    // and anything after that is kept raw in laterFields.
    std::string six;
    for (const char16_t* text : {u"n", u"f", u"fb", u"w", u"s", u"d"}) {
        six += Field(text);
    }
    const std::string later = Field(u"x") + Field(u"");
    const std::string key = Field(u"RWQkey");
    SettingsFile file(SixFields() + "EXT1" + six + Field(u"10,20,300,200") + key + later);
    Settings s(file.module(), kSettingsResourceId, 0.0);
    EXPECT_EQ(s.extraFieldCount, 8);
    EXPECT_EQ(s.newsRect, u"10,20,300,200");
    EXPECT_EQ(s.manifestKey, u"RWQkey");
    EXPECT_EQ(s.laterFields, later);
    s.forumAddress = u"F";
    // Only the forum field changes. substr skips the bytes of the n and f fields in `six` so that
    // the other four are reused unchanged, and the rectangle, key and later bytes follow exactly
    // as read.
    EXPECT_EQ(EncodeSettingsRecord(s), SixFields() + "EXT1" + Field(u"n") + Field(u"F") +
                                           six.substr(Field(u"n").size() + Field(u"f").size()) +
                                           Field(u"10,20,300,200") + key + later);
    // A record of six addresses has the news panel's own rectangle and no key.
    SettingsFile older(SixFields() + "EXT1" + six);
    // With exactly six extras, newsRect and manifestKey stay empty rather than taking any later
    // bytes.
    Settings olderSettings(older.module(), kSettingsResourceId, 0.0);
    EXPECT_EQ(olderSettings.newsRect, u"");
    EXPECT_EQ(olderSettings.manifestKey, u"");
}

// A rectangle is exactly four comma-separated integers with no spaces. Width and height must be
// positive and within 32767, x and y may be negative, and digits that overflow are refused.
TEST(ParseRectangleTest, FourIntegersWithAPositiveSize) {
    struct Case {
        const char16_t* text;
        bool valid;
        SettingsRect rect;
    } cases[] = {
        {u"772,8,752,21", true, {772, 8, 752, 21}},
        {u"-10,-5,1,1", true, {-10, -5, 1, 1}},
        {u"0,0,32767,32767", true, {0, 0, 32767, 32767}},
        {u"", false, {}},
        {u"1,2,3", false, {}},
        {u"1,2,3,4,5", false, {}},
        {u"1,2,0,4", false, {}},
        {u"1,2,3,-4", false, {}},
        {u"1, 2,3,4", false, {}},
        {u"1,2,3,4 ", false, {}},
        {u"1,2,32768,4", false, {}},
        {u"a,b,c,d", false, {}},
        {u"1,2,3,99999999999999999999", false, {}},
    };
    for (const Case& c : cases) {
        SettingsRect rect;
        // Narrow copy used only for failure messages; it keeps the low byte of each unit, which is
        // enough for these ASCII cases.
        const std::string text(c.text, c.text + std::char_traits<char16_t>::length(c.text));
        EXPECT_EQ(ParseRectangle(c.text, rect), c.valid) << text;
        if (c.valid) {
            EXPECT_EQ(rect.x, c.rect.x) << text;
            EXPECT_EQ(rect.y, c.rect.y) << text;
            EXPECT_EQ(rect.width, c.rect.width) << text;
            EXPECT_EQ(rect.height, c.rect.height) << text;
        }
    }
}

TEST(SettingsTest, EncodedRecordsReadBack) {
    Settings written;
    // 300 units take 600 bytes, so the record passes byte 512, where the scramble table restarts,
    // and the round trip covers that wrap.
    written.reservedText = std::u16string(300, u'\u0645');      // pushes the record past 512 bytes
    written.baseAddress = u"https://updates.example.org/game";  // no "/": accepted here
    written.shortcutName = u"Play";
    written.gamePath = u"bin\\game";
    written.noShortcut = false;
    written.spareFlag = true;
    written.extraFieldCount = 6;
    written.newsAddress = u"n";
    written.forumAddress = u"f";
    written.facebookAddress = u"fb";
    written.websiteAddress = u"w";
    written.shopAddress = u"s";
    written.discordAddress = u"d";
    std::string plain = EncodeSettingsRecord(written);
    ASSERT_GT(plain.size(), 512u);
    SettingsFile file(plain);
    Settings read(file.module(), kSettingsResourceId, 0.0);
    // Re-encoding what was read gives the same bytes, marker and six extras included, so decode
    // and encode are inverses for this record.
    EXPECT_EQ(EncodeSettingsRecord(read), plain);
    EXPECT_EQ(read.reservedText, written.reservedText);
    EXPECT_EQ(read.baseAddress, written.baseAddress);
    EXPECT_EQ(read.discordAddress, u"d");
    EXPECT_FALSE(read.noShortcut);
}

// Scrambling zeros exposes the table itself. The second 512 bytes repeat the first, the halves of
// the table differ (so it does not repeat every 256 bytes), and scrambling twice restores the
// input.
TEST(SettingsTest, TheScrambleTableIsFixedAndRestartsAtByte512) {
    std::string bytes(1024, '\0');
    ScrambleSettings(bytes);
    const std::string table = bytes.substr(0, 512);
    EXPECT_EQ(bytes.substr(512), table);
    EXPECT_NE(table.substr(0, 256), table.substr(256));
    // Records written by earlier kitforge builds must stay readable: the table never changes.
    EXPECT_EQ(resource_format::Crc32(table), 0x9CC504BAu);
    ScrambleSettings(bytes);
    EXPECT_EQ(bytes, std::string(1024, '\0'));
}

// The record holds "ab" (6 bytes), then a count of 2 that needs 4 bytes when only 1 remains. The
// failed read leaves the cursor and the text unchanged, and a cursor already at the end fails
// because there is no room for a count.
TEST(ReadCountedTextTest, NeverReadsPastTheRecord) {
    const std::string record = Field(u"ab") + std::string("\x02\0x", 3);
    size_t cursor = 0;
    std::u16string text;
    ASSERT_TRUE(ReadCountedText(record, cursor, text));
    EXPECT_EQ(text, u"ab");
    EXPECT_EQ(cursor, 6u);
    EXPECT_FALSE(ReadCountedText(record, cursor, text));
    EXPECT_EQ(cursor, 6u);
    EXPECT_EQ(text, u"ab");
    cursor = record.size();
    EXPECT_FALSE(ReadCountedText(record, cursor, text));
}

}  // namespace
