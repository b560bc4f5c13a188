#pragma once
// The launcher's settings record: what differs from one game server to the next, carried in
// the launcher's own executable as RCDATA 64832 and written there by kitforge. The resource is
// scrambled with one fixed 512-byte table (byte i XOR table[i mod 512]); the plain record is
// counted UTF-16 texts (format in docs/settings-record.md).
//
// The record lives beside the update pass rather than in the window so that launcher-cli and
// kitforge, which have no Qt, read and write it with the same code as the window.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Status.h"

class ResourceModule;

inline constexpr int kSettingsResourceId = 64832;

struct Settings {
    std::u16string reservedText;  // kept, used by nothing
    std::u16string baseAddress;   // of the update server; a pass needs it to end with "/"
    std::u16string shortcutName;  // desktop shortcut's name; empty means none
    std::u16string gamePath;      // game executable relative to the launcher's folder
    bool noShortcut = true;       // field text is anything but exactly "0"
    bool spareFlag = true;        // likewise; handed to the first pass, which ignores it
    double lastTimestamp = 0.0;   // not in the record: data.dat's value, set by the caller

    // Addresses a record may carry after its six fields, in this order. One the record does
    // not carry holds the build's default (empty unless the build was configured with one).
    std::u16string newsAddress;
    std::u16string forumAddress;
    std::u16string facebookAddress;
    std::u16string websiteAddress;
    std::u16string shopAddress;
    std::u16string discordAddress;
    // After the addresses: the news view's rectangle in the form, "X,Y,W,H" (ParseRectangle);
    // empty (also when the record does not carry it) for the news panel's own rectangle.
    std::u16string newsRect;
    // After the rectangle: the manifest key, a minisign public key's base64 line; empty (also
    // when the record does not carry it) for a launcher that takes update lists unsigned.
    std::u16string manifestKey;
    int extraFieldCount = 0;  // how many of these eight fields the record carried (0 to 8)
    // Fields a later version put after the known ones, kept as they came (counted texts) so
    // that rewriting a record keeps them; empty for most records.
    std::string laterFields;
    // The record's bytes after the sixth field began with the marker of the addresses but did
    // not hold counted texts up to its end; they were ignored.
    bool malformedExtension = false;

    // Every text empty, both flags true, the addresses at the build's defaults.
    Settings();

    // Builds the record from RCDATA `resourceId` of the running executable. When the resource
    // is missing, cannot be loaded or its counts run past its end, shows the box "No settings.
    // Please use Kitforge.exe" / "Error" and then throws Exception("No resource!").
    Settings(int resourceId, double lastTimestamp);
    // The same from `module`'s resources.
    Settings(const ResourceModule& module, int resourceId, double lastTimestamp);
};

// The counted text at `cursor` (a 16-bit little-endian count n, then n UTF-16 code units) in
// `record`: stores it in `text`, advances the cursor past it (2 + 2n bytes) and returns true.
// A field that runs past the end of `record` returns false; the cursor and `text` are then
// unchanged and nothing beyond the record is read.
bool ReadCountedText(std::string_view record, size_t& cursor, std::u16string& text);

// Scrambles or unscrambles (the same operation) with the fixed table.
void ScrambleSettings(std::string& bytes);

// Decodes an unscrambled record into `settings` (its lastTimestamp untouched). Fails with the
// fault when a count of the six fields runs past the end; `settings` is then unchanged. Extra
// addresses that run past the end are ignored, as any other bytes after the sixth field
// (malformedExtension says so).
Status DecodeSettingsRecord(std::string_view plain, Settings& settings);

// The unscrambled record of `settings`: the six fields (flags written as "0" or "1"), then the
// extra addresses when extraFieldCount > 0 (that many of them; all six and then laterFields
// when laterFields is not empty).
std::string EncodeSettingsRecord(const Settings& settings);

// A rectangle written "X,Y,W,H": four decimal integers (X and Y may be negative, W and H
// greater than 0, each within 16 bits), without blanks. False for anything else.
struct SettingsRect {
    int x = 0, y = 0, width = 0, height = 0;
};
bool ParseRectangle(std::u16string_view text, SettingsRect& rect);

// Loads, unscrambles and decodes RCDATA `resourceId` of `module` without any box. Fails with
// the reason when it is missing, unreadable or malformed.
Status ReadSettingsResource(const ResourceModule& module, int resourceId, Settings& settings);
