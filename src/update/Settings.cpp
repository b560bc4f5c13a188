/*
 * Reads and writes the settings record kept as a resource. The stored bytes are XORed position by
 * position with a fixed 512-byte table, and the plain record holds six counted UTF-16 texts,
 * optionally followed by a marker and more counted texts for the extra addresses. Decoding fills a
 * copy of the settings and assigns it only on success. A broken extension is ignored rather than
 * refused and is flagged in malformedExtension. Encoding writes the same layout back and keeps
 * unknown later fields byte for byte. Default addresses come from build-time macros.
 */
#include "update/Settings.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/Exception.h"
#include "platform/MessageBox.h"
#include "platform/Resources.h"
#include "platform/Text.h"

#ifndef KIT_DEFAULT_NEWS_URL
// Each KIT_DEFAULT_* value may be set at build time. One that is not set makes the matching
// address default to an empty text.
#define KIT_DEFAULT_NEWS_URL ""
#endif
#ifndef KIT_DEFAULT_FORUM_URL
#define KIT_DEFAULT_FORUM_URL ""
#endif
#ifndef KIT_DEFAULT_FACEBOOK_URL
#define KIT_DEFAULT_FACEBOOK_URL ""
#endif
#ifndef KIT_DEFAULT_WEBSITE_URL
#define KIT_DEFAULT_WEBSITE_URL ""
#endif
#ifndef KIT_DEFAULT_SHOP_URL
#define KIT_DEFAULT_SHOP_URL ""
#endif
#ifndef KIT_DEFAULT_DISCORD_URL
#define KIT_DEFAULT_DISCORD_URL ""
#endif

namespace {

// The scramble table shared by the launcher and kitforge. Changing any value makes every
// record written before unreadable.
constexpr std::array<unsigned char, 512> kScrambleTable = {
    0x07, 0xF9, 0x02, 0xA9, 0x09, 0xA0, 0x67, 0x9E, 0xD2, 0x75, 0xA6, 0xAB, 0x4B, 0x47, 0x76, 0x0C,
    0x00, 0xBF, 0x61, 0xB0, 0xEC, 0x52, 0x08, 0x51, 0xAB, 0x84, 0xEB, 0x8B, 0xE5, 0x85, 0x8B, 0xE4,
    0x1D, 0x20, 0xF2, 0x1B, 0x2B, 0x59, 0xA6, 0x22, 0x73, 0xC3, 0x5A, 0x1D, 0xD0, 0x82, 0xC0, 0x0E,
    0xF9, 0x3B, 0x7F, 0xA3, 0x41, 0x35, 0x9A, 0x21, 0xE8, 0xD6, 0x19, 0xB3, 0xAF, 0x17, 0xA6, 0xE1,
    0x9F, 0x4A, 0x54, 0x88, 0xE6, 0x5F, 0x18, 0x3A, 0x05, 0x52, 0x2C, 0xA9, 0x21, 0x90, 0xED, 0xDD,
    0x3A, 0x83, 0xF1, 0x32, 0x10, 0x3B, 0x4E, 0xB8, 0x77, 0x52, 0x16, 0xE4, 0x6C, 0x07, 0x8C, 0xAE,
    0x41, 0x1D, 0xF3, 0xF0, 0xAB, 0xE3, 0x6E, 0x46, 0x1E, 0x7E, 0x6E, 0x6E, 0x0C, 0xFA, 0x97, 0xFE,
    0x96, 0xD7, 0x08, 0xE1, 0x27, 0xBD, 0x90, 0x04, 0xDC, 0x09, 0x71, 0x2F, 0x82, 0xBD, 0x67, 0x12,
    0xE5, 0xB5, 0xC9, 0x8F, 0x5C, 0xBB, 0xC8, 0xCB, 0x3E, 0x62, 0x85, 0x77, 0xB3, 0x51, 0xA5, 0xA8,
    0xA7, 0xD9, 0x6A, 0xDD, 0x8F, 0x28, 0x75, 0x6B, 0x85, 0x1C, 0x3D, 0xFE, 0xC7, 0xC7, 0x8C, 0x9C,
    0x05, 0xEB, 0x43, 0xC2, 0x9D, 0x73, 0xC7, 0xAD, 0x2F, 0xDE, 0xDF, 0x04, 0x7D, 0x3B, 0x3F, 0xEA,
    0x64, 0x89, 0xA3, 0x65, 0xC6, 0xEE, 0x32, 0x9F, 0x5E, 0x88, 0x17, 0x31, 0x0B, 0xF6, 0xB7, 0xF3,
    0xC5, 0x0F, 0x0D, 0x8D, 0x69, 0xAD, 0x9E, 0x14, 0x66, 0xD5, 0x4F, 0x4B, 0xA4, 0x2C, 0x84, 0xD1,
    0x7B, 0xD6, 0xE9, 0xB6, 0xA5, 0x8A, 0x67, 0x8F, 0x39, 0x88, 0xE2, 0x54, 0xD7, 0x45, 0x11, 0x00,
    0x75, 0x99, 0xCF, 0x0F, 0x4C, 0xA9, 0xBC, 0x47, 0x76, 0xE9, 0xB4, 0x0F, 0x89, 0xDE, 0x63, 0x42,
    0xDC, 0xDC, 0xA8, 0x69, 0xC3, 0x66, 0x2E, 0x9A, 0xAB, 0xE5, 0x34, 0x50, 0x6E, 0x4A, 0xC8, 0x25,
    0xFF, 0x3C, 0x23, 0xA1, 0x71, 0xF4, 0xF8, 0x78, 0x59, 0x3C, 0xF4, 0xB2, 0x59, 0x01, 0xDE, 0x72,
    0xD2, 0x96, 0xCE, 0xCD, 0x4D, 0x89, 0x38, 0x34, 0xE1, 0xAB, 0x27, 0x90, 0x24, 0x0A, 0x23, 0x31,
    0xBD, 0x6A, 0xBA, 0x7E, 0x00, 0x44, 0xF6, 0xF8, 0xEA, 0x07, 0xC7, 0x63, 0x3B, 0x38, 0x3B, 0x5A,
    0xB4, 0xFE, 0xFF, 0x68, 0x2E, 0x91, 0xCC, 0x06, 0x73, 0x10, 0xDD, 0x8B, 0x1C, 0x2F, 0x32, 0x2D,
    0xD2, 0xCB, 0x1D, 0x6D, 0xEE, 0x37, 0xB4, 0xAC, 0x5F, 0x75, 0x2A, 0x90, 0xF3, 0xC4, 0xBE, 0x3E,
    0xD2, 0xAD, 0x23, 0xC3, 0x8C, 0x76, 0xDB, 0x29, 0x85, 0xA5, 0x03, 0x3F, 0xDF, 0x1E, 0x63, 0x6F,
    0x3A, 0x0B, 0x9A, 0xDA, 0xD9, 0x83, 0x35, 0xF0, 0x73, 0xD8, 0x7E, 0x78, 0xC7, 0xB0, 0xC5, 0xE4,
    0xA2, 0x1E, 0x74, 0x8B, 0x56, 0xE5, 0x23, 0xE0, 0x0E, 0xAB, 0x68, 0x61, 0x34, 0x3C, 0x3C, 0x55,
    0x08, 0x91, 0x82, 0x3B, 0x7F, 0xD8, 0xCD, 0xBA, 0x75, 0x7F, 0xDF, 0x5E, 0xD6, 0x12, 0xBF, 0x26,
    0x44, 0x25, 0x9E, 0x2F, 0x09, 0x08, 0xAF, 0xA2, 0xB3, 0xF1, 0xE7, 0x33, 0x99, 0x4F, 0xAF, 0x33,
    0xA4, 0x39, 0x6A, 0xC3, 0xBB, 0x21, 0xAD, 0x84, 0xBD, 0x28, 0x8E, 0xFE, 0x71, 0x62, 0xDA, 0x3C,
    0x3E, 0x14, 0x5E, 0xF7, 0xDF, 0xF8, 0x11, 0x7D, 0x05, 0xBE, 0xE5, 0x26, 0x1B, 0xD8, 0xE0, 0xD3,
    0x28, 0xD5, 0x2C, 0xC7, 0x63, 0x6D, 0x10, 0x96, 0xEF, 0xBD, 0xE6, 0xDE, 0x47, 0xBC, 0x3C, 0xAF,
    0xC8, 0x33, 0x36, 0xF8, 0x14, 0xFC, 0x47, 0x58, 0x1E, 0xFD, 0x04, 0x6E, 0x8F, 0x88, 0xB6, 0x3F,
    0x61, 0x13, 0x26, 0x3B, 0x36, 0xAD, 0x5D, 0x12, 0x62, 0x1B, 0x71, 0x61, 0x64, 0x58, 0xAD, 0x7E,
    0xFE, 0x30, 0xF2, 0xB6, 0x95, 0xF4, 0x1F, 0xA4, 0x1D, 0xD0, 0x04, 0x48, 0x99, 0xAC, 0x60, 0x48,
};

// Marks the extra addresses after the sixth field; without it, bytes after the sixth field
// are ignored as they always were.
constexpr char kExtensionMarker[4] = {'E', 'X', 'T', '1'};

// The extra addresses in record order, with their build defaults.
struct ExtraField {
    // A pointer to member, so one loop serves every extra field in the constructor, in decoding
    // and in encoding.
    std::u16string Settings::*member;
    const char* buildDefault;
};
// The order here is the order in the record. Inserting or reordering entries makes records already
// written land in other fields, so new fields can only be appended.
constexpr ExtraField kExtraFields[] = {
    {&Settings::newsAddress, KIT_DEFAULT_NEWS_URL},
    {&Settings::forumAddress, KIT_DEFAULT_FORUM_URL},
    {&Settings::facebookAddress, KIT_DEFAULT_FACEBOOK_URL},
    {&Settings::websiteAddress, KIT_DEFAULT_WEBSITE_URL},
    {&Settings::shopAddress, KIT_DEFAULT_SHOP_URL},
    {&Settings::discordAddress, KIT_DEFAULT_DISCORD_URL},
    {&Settings::newsRect, ""},
    {&Settings::manifestKey, ""},
};
// Counts the entries of kExtraFields (8 as listed).
constexpr int kExtraFieldCount = static_cast<int>(std::size(kExtraFields));

// Writes a little-endian 16-bit count, then each code unit low byte first; for example, u"ab"
// becomes 02 00 61 00 62 00. Longer texts are cut to 65535 units.
void WriteCountedText(std::string& out, const std::u16string& text) {
    // A count holds at most 65535 code units; kitforge refuses longer texts before this.
    size_t n = std::min<size_t>(text.size(), 0xFFFF);
    out += static_cast<char>(n & 0xFF);
    out += static_cast<char>(n >> 8);
    for (size_t i = 0; i < n; ++i) {
        out += static_cast<char>(text[i] & 0xFF);
        out += static_cast<char>(text[i] >> 8);
    }
}

}  // namespace

// Only the extra fields get values here. All other members keep their in-class initializers.
Settings::Settings() {
    for (const ExtraField& field : kExtraFields) {
        this->*field.member = Utf8ToUtf16(field.buildDefault);
    }
}

Settings::Settings(int resourceId, double lastTimestamp)
    : Settings(ResourceModule::Self(), resourceId, lastTimestamp) {}

// Delegating to Settings() puts the build defaults in place before the record is read. A read
// failure shows an error box and throws, so no half-filled object exists.
Settings::Settings(const ResourceModule& module, int resourceId, double lastTimestamp)
    : Settings() {
    this->lastTimestamp = lastTimestamp;
    if (!ReadSettingsResource(module, resourceId, *this).ok()) {
        MessageBox("No settings. Please use Kitforge.exe", "Error", MessageIcon::Error);
        throw Exception("No resource!");
    }
}

// The checks are written as subtractions so that cursor + 2 + 2n cannot overflow. On failure
// neither cursor nor text changes. Example: a 5-byte record with a count of 2 at cursor 0 has (5 -
// 0 - 2) / 2 = 1 unit available, which is fewer than 2, so the call returns false.
bool ReadCountedText(std::string_view record, size_t& cursor, std::u16string& text) {
    if (cursor > record.size() || record.size() - cursor < 2) {
        return false;
    }
    auto byte = [&](size_t i) { return static_cast<unsigned char>(record[i]); };
    const size_t n = byte(cursor) | (byte(cursor + 1) << 8);
    if ((record.size() - cursor - 2) / 2 < n) {
        return false;
    }
    std::u16string value(n, u'\0');
    for (size_t i = 0; i < n; ++i) {
        size_t at = cursor + 2 + 2 * i;
        value[i] = static_cast<char16_t>(byte(at) | (byte(at + 1) << 8));
    }
    text = std::move(value);
    cursor += 2 + 2 * n;
    return true;
}

// Each byte is XORed with table[i mod 512]. Doing it twice restores the bytes, so the same call
// serves both reading and writing.
void ScrambleSettings(std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] =
            static_cast<char>(static_cast<unsigned char>(bytes[i]) ^ kScrambleTable[i & 0x1FF]);
    }
}

// On any failure `settings` stays as it was, because all work goes into `decoded` and it is
// assigned only at the end.
Status DecodeSettingsRecord(std::string_view plain, Settings& settings) {
    static const char* const kFieldNames[] = {"reserved text",      "base address", "shortcut name",
                                              "no-shortcut switch", "spare switch", "game path"};
    std::u16string fields[6];
    size_t cursor = 0;
    for (int i = 0; i < 6; ++i) {
        if (!ReadCountedText(plain, cursor, fields[i])) {
            return Status::Failed(
                std::string("the ") + kFieldNames[i] + " runs past the end of the record",
                "settings record");
        }
    }
    Settings decoded = settings;
    decoded.reservedText = fields[0];
    decoded.baseAddress = fields[1];
    decoded.shortcutName = fields[2];
    // Any text other than exactly "0" counts as set, including an empty one.
    decoded.noShortcut = fields[3] != u"0";
    decoded.spareFlag = fields[4] != u"0";
    decoded.gamePath = fields[5];

    // Extra fields go back to their build defaults first, so a record without the extension never
    // keeps extra values from the incoming `settings`.
    const Settings defaults;
    decoded.extraFieldCount = 0;
    for (const ExtraField& field : kExtraFields) {
        decoded.*field.member = defaults.*field.member;
    }
    decoded.laterFields.clear();
    decoded.malformedExtension = false;
    std::string_view rest = plain.substr(cursor);
    if (rest.size() >= sizeof(kExtensionMarker) &&
        std::memcmp(rest.data(), kExtensionMarker, sizeof(kExtensionMarker)) == 0) {
        // Counted texts up to the end of the record; those after the known ones are a later
        // version's, kept as they are. Bytes that are not counted texts up to the end are
        // ignored like any other bytes after the sixth field: the record then has no extension.
        Settings extended = decoded;
        cursor += sizeof(kExtensionMarker);
        size_t laterStart = plain.size();
        bool whole = true;
        // With 10 texts after the marker, the first 8 fill the known fields, extraFieldCount
        // becomes 8, and the raw bytes of texts 9 and 10 go to laterFields. With 8 or fewer texts,
        // laterStart stays at the end and laterFields is empty.
        for (int i = 0; cursor < plain.size(); ++i) {
            if (i == kExtraFieldCount) {
                laterStart = cursor;
            }
            std::u16string text;
            if (!ReadCountedText(plain, cursor, text)) {
                whole = false;
                break;
            }
            if (i < kExtraFieldCount) {
                extended.*kExtraFields[i].member = std::move(text);
                extended.extraFieldCount = i + 1;
            }
        }
        // A broken extension drops `extended` entirely: `decoded` keeps the defaults and only the
        // flag is set.
        if (whole) {
            extended.laterFields = std::string(plain.substr(laterStart));
            decoded = std::move(extended);
        } else {
            decoded.malformedExtension = true;
        }
    }
    // lastTimestamp is not part of the record, so the caller's value is kept.
    decoded.lastTimestamp = settings.lastTimestamp;
    settings = std::move(decoded);
    return {};
}

// With extraFieldCount 3 and no later fields, the output is the six texts, the marker and three
// texts. With a count of 0, no marker is written. When later fields are present, all known fields
// are written, so the later bytes sit where decoding found them.
std::string EncodeSettingsRecord(const Settings& settings) {
    std::string out;
    WriteCountedText(out, settings.reservedText);
    WriteCountedText(out, settings.baseAddress);
    WriteCountedText(out, settings.shortcutName);
    WriteCountedText(out, settings.noShortcut ? u"1" : u"0");
    WriteCountedText(out, settings.spareFlag ? u"1" : u"0");
    WriteCountedText(out, settings.gamePath);
    int extra = std::clamp(settings.extraFieldCount, 0, kExtraFieldCount);
    if (!settings.laterFields.empty()) {
        extra = kExtraFieldCount;
    }
    if (extra > 0) {
        out.append(kExtensionMarker, sizeof(kExtensionMarker));
        for (int i = 0; i < extra; ++i) {
            WriteCountedText(out, settings.*kExtraFields[i].member);
        }
        out += settings.laterFields;
    }
    return out;
}

// A module open error is reported before any lookup. The bytes are copied before the resource is
// freed, and only the copy is unscrambled and decoded.
Status ReadSettingsResource(const ResourceModule& module, int resourceId, Settings& settings) {
    if (!module.openError().empty()) {
        return Status::Failed(module.openError());
    }
    LoadedResource res;
    if (Status status = LoadResource(module, ResourceType::RCData, resourceId, res); !status.ok()) {
        return status;
    }
    std::string plain(res.bytes());
    res.Free();
    ScrambleSettings(plain);
    return DecodeSettingsRecord(plain, settings);
}

// Parses "x,y,w,h" with no spaces and nothing after the last number: only x and y may be negative,
// and w and h must be greater than 0. "-10,20,300,200" gives {-10,20,300,200}, while "1,2,-3,4",
// "10,20,0,5" and "1,2,3,4," all fail. `rect` is left as it was on failure.
bool ParseRectangle(std::u16string_view text, SettingsRect& rect) {
    int values[4] = {};
    size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at >= text.size() || text[at] != u',') {
                return false;
            }
            ++at;
        }
        bool negative = at < text.size() && text[at] == u'-' && i < 2;
        if (negative) {
            ++at;
        }
        const size_t start = at;
        long value = 0;
        // Reading stops after six digits, so the value stays small before the 32767 test. A
        // seventh digit is then not a comma, or not the end of the text, and is refused.
        while (at < text.size() && text[at] >= u'0' && text[at] <= u'9' && at - start < 6) {
            value = value * 10 + (text[at] - u'0');
            ++at;
        }
        if (at == start || value > 32767) {
            return false;
        }
        values[i] = static_cast<int>(negative ? -value : value);
    }
    if (at != text.size() || values[2] <= 0 || values[3] <= 0) {
        return false;
    }
    rect = {values[0], values[1], values[2], values[3]};
    return true;
}
