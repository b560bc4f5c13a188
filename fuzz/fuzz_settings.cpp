// The settings record (RCDATA 64832) as a launcher reads it: the unscrambled record decoded
// with its extension fields, then turned into a pass's settings and the paths a launcher
// derives from them (data.dat, the game's folder).
//
// Input: the unscrambled record (scrambling is a fixed XOR, so mutating the plain bytes
// reaches the same code with inputs that mean something).
//
// Checks: a record that decodes is written back by the encoder into one that decodes to the
// same fields, and the scrambling undoes itself.

#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "platform/GamePath.h"
#include "platform/Text.h"
#include "update/LauncherSetup.h"
#include "update/Settings.h"
#include "update/StateFile.h"

namespace {

bool SameFields(const Settings& a, const Settings& b) {
    return a.reservedText == b.reservedText && a.baseAddress == b.baseAddress &&
           a.shortcutName == b.shortcutName && a.gamePath == b.gamePath &&
           a.noShortcut == b.noShortcut && a.spareFlag == b.spareFlag &&
           a.newsAddress == b.newsAddress && a.forumAddress == b.forumAddress &&
           a.facebookAddress == b.facebookAddress && a.websiteAddress == b.websiteAddress &&
           a.shopAddress == b.shopAddress && a.discordAddress == b.discordAddress &&
           a.extraFieldCount == b.extraFieldCount && a.laterFields == b.laterFields;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string folder = [] {
        SilenceMessageBoxes();
        const std::string f = ScratchFolder() + "launcher/";
        WriteScratchFile(f + "System/game.bin", "g");
        return f;
    }();
    const std::string plain(reinterpret_cast<const char*>(data), size);

    std::string scrambled = plain;
    ScrambleSettings(scrambled);
    ScrambleSettings(scrambled);
    FuzzCheck(scrambled == plain, "scrambling twice does not give the record back");

    Settings settings;
    if (const Status status = DecodeSettingsRecord(plain, settings); !status.ok()) {
        FuzzCheck(!status.message().empty(), "a refused record without a reason");
        return 0;
    }
    Settings again;
    FuzzCheck(DecodeSettingsRecord(EncodeSettingsRecord(settings), again).ok(),
              "an encoded record does not decode");
    FuzzCheck(SameFields(settings, again), "an encoded record decodes to other fields");
    FuzzCheck(!again.malformedExtension, "an encoded record has a malformed extension");

    NullControls controls;
    PassControls passControls;
    passControls.statusLabel = &controls.status;
    const DownloadSettings pass = MakeDownloadSettings(settings, LauncherPlace{folder, "launcher"},
                                                       passControls, &controls.texts, false, false);
    FuzzCheck(pass.baseAddress == Utf16ToUtf8(settings.baseAddress), "the address changed");
    StateFilePath(folder, pass.gamePath);
    ResolveConfiguredPath(folder, Utf8ToUtf16(pass.gamePath));
    return 0;
}
