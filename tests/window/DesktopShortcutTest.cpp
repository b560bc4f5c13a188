// The desktop shortcut: the entry's text, its quoting, where it is written and what is
// refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/TestSupport.h"
#include "window/DesktopShortcut.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

TEST(DesktopShortcutTest, ExecQuotesTheLauncherPathByTheDesktopEntryRules) {
    struct Case {
        const char* path;
        const char* exec;  // as it stands in the file
    } cases[] = {
        {"/games/duskmere/launcher", "/games/duskmere/launcher"},
        {"/games/Dusk Mere/launcher", "\"/games/Dusk Mere/launcher\""},
        {"/games/it's/launcher", "\"/games/it's/launcher\""},
        {"/games/\"q\"/l", "\"/games/\\\\\"q\\\\\"/l\""},
        {"/games/$(touch x)/l", "\"/games/\\\\$(touch x)/l\""},
        {"/games/`id`/l", "\"/games/\\\\`id\\\\`/l\""},
        {"/games/back\\slash/l", "\"/games/back\\\\\\\\slash/l\""},
        {"/games/100%/l", "/games/100%%/l"},
        {"/games/a;b&c|d/l", "\"/games/a;b&c|d/l\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DesktopExecArgument(c.path), c.exec) << c.path;
    }
}

TEST(DesktopShortcutTest, TheEntryNamesTheLauncherItsFolderAndItsIcon) {
    EXPECT_EQ(DesktopEntryText("/games/Dusk Mere/launcher", " Dusk\\Mere\t", "/games/Dusk Mere/",
                               "Play Duskmere", "/games/Dusk Mere/.launcher-icon.png"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.0\n"
              "Name=\\sDusk\\\\Mere\\t\n"
              "Comment=Play Duskmere\n"
              "Exec=\"/games/Dusk Mere/launcher\"\n"
              "Path=/games/Dusk Mere/\n"
              "Icon=/games/Dusk Mere/.launcher-icon.png\n"
              "Terminal=false\n"
              "Categories=Game;\n");
}

class ShortcutFilesTest : public ::testing::Test {
protected:
    // Only the desktop folder is created here; the applications folder has to be made by
    // CreateDesktopIcon itself.
    ShortcutFilesTest() {
        folders.desktop = dir.path() + "home/Desktop";
        folders.applications = dir.path() + "home/.local/share/applications";
        std::filesystem::create_directories(folders.desktop);
        // A stand-in gio that records how it was asked to mark a file. It runs detached, so
        // its record appears whole by a rename: the test waits for the file to exist.
        const std::string gio =
            dir.Write("bin/gio", "#!/bin/sh\necho \"$@\" > '" + dir.path() + "gio.$$' && mv '" +
                                     dir.path() + "gio.$$' '" + dir.path() + "gio.txt'\n");
        ::chmod(gio.c_str(), 0755);
        const char* path = std::getenv("PATH");
        // An unset PATH is saved as empty, and the destructor puts this value back.
        savedPath = path ? path : "";
        ::setenv("PATH", (dir.path() + "bin:" + savedPath).c_str(), 1);
    }
    ~ShortcutFilesTest() override { ::setenv("PATH", savedPath.c_str(), 1); }

    std::vector<std::string> Create(const std::string& name) {
        // Only the shortcut name varies between calls, while the launcher, its folder, comment and
        // icon stay fixed.
        return CreateDesktopIcon("/games/launcher", name, "/games/", "Play Duskmere",
                                 "/games/.launcher-icon.png", folders);
    }

    TempDir dir;
    ShortcutFolders folders;
    std::string savedPath;
    MessageBoxRecorder boxes;
};

TEST_F(ShortcutFilesTest, WritesOneEntryOnTheDesktopAndOneAmongTheApplications) {
    // Quotes, $( ) and apostrophes go unchanged into both the file name and the Name line. The
    // launcher path has none of these characters, so its Exec line stays unquoted.
    const std::string name = "Play \"Dusk\" $(mere) 'now'";
    const std::string onDesktop = folders.desktop + "/" + name + ".desktop";
    const std::string inApplications = folders.applications + "/" + name + ".desktop";
    EXPECT_THAT(Create(name), ElementsAre(onDesktop, inApplications));
    const std::string text = ReadFileOrEmpty(onDesktop);
    EXPECT_EQ(text, ReadFileOrEmpty(inApplications));
    EXPECT_THAT(text, HasSubstr("\nName=" + name + "\n"));
    EXPECT_THAT(text, HasSubstr("\nExec=/games/launcher\n"));
    for (const std::string& file : {onDesktop, inApplications}) {
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Both entries are made executable, with mode 0755.
        EXPECT_EQ(st.st_mode & 0777, 0755u) << file;
    }
    EXPECT_THAT(boxes.boxes(), IsEmpty());
    // The desktop's file is marked trusted.
    for (int i = 0; i < 100 && !dir.Exists("gio.txt"); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    // Only the desktop's copy is marked, in one call with the arguments set, the file and
    // metadata::trusted true.
    EXPECT_EQ(dir.Read("gio.txt"), "set " + onDesktop + " metadata::trusted true\n");

    // Rewritten at the next start, also after the player deleted it.
    std::filesystem::remove(onDesktop);
    // Both paths are returned again, and the recreated desktop file is byte-for-byte the earlier
    // one.
    EXPECT_EQ(Create(name).size(), 2u);
    EXPECT_EQ(ReadFileOrEmpty(onDesktop), text);
}

TEST_F(ShortcutFilesTest, WithoutADesktopFolderOnlyTheApplicationsEntryIsWritten) {
    std::filesystem::remove_all(folders.desktop);
    EXPECT_THAT(Create("Play"), ElementsAre(folders.applications + "/Play.desktop"));
    // A missing desktop folder is not created just to hold the shortcut.
    EXPECT_FALSE(std::filesystem::exists(folders.desktop));
}

TEST_F(ShortcutFilesTest, AnEmptyNameWritesNothingAndNamesThatAreNoFileNamesAreRefused) {
    // An empty name writes nothing and also raises no warning.
    EXPECT_THAT(Create(""), IsEmpty());
    EXPECT_THAT(boxes.boxes(), IsEmpty());
    for (const std::string& name :
         {std::string("../../evil"), std::string("a/b"), std::string("line\nbreak"),
          std::string("nul\0x", 5), std::string("bell\x07"), std::string("del\x7f")}) {
        SCOPED_TRACE(name);
        // A fresh recorder in each round lets the test expect exactly one warning per refused
        // name.
        MessageBoxRecorder recorded;
        EXPECT_THAT(Create(name), IsEmpty());
        ASSERT_EQ(recorded.boxes().size(), 1u);
        EXPECT_EQ(recorded.boxes()[0].caption, "Warning");
        EXPECT_THAT(recorded.boxes()[0].text, HasSubstr("No shortcut was written"));
    }
    EXPECT_TRUE(std::filesystem::is_empty(folders.desktop));
    // Nothing was written outside the shortcut folders either.
    EXPECT_FALSE(dir.Exists("evil.desktop"));
}

TEST(ShortcutFoldersTest, TheDesktopFromUserDirsAndTheApplicationsFromXdgDataHome) {
    TempDir dir;
    const std::string home = dir.path() + "home";
    struct Saved {
        const char* name;
        std::string value;
        bool set;
    } saved[] = {{"HOME", "", false}, {"XDG_CONFIG_HOME", "", false}, {"XDG_DATA_HOME", "", false}};
    for (Saved& s : saved) {
        if (const char* v = std::getenv(s.name)) {
            s.value = v;
            s.set = true;
        }
    }
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");

    // With no user-dirs file and no XDG variables, the folders fall back to $HOME/Desktop and
    // $HOME/.local/share/applications.
    EXPECT_EQ(UserShortcutFolders().desktop, home + "/Desktop");
    EXPECT_EQ(UserShortcutFolders().applications, home + "/.local/share/applications");

    dir.Write("home/.config/user-dirs.dirs",
              "# written by xdg-user-dirs-update\n"
              "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
              "XDG_DESKTOP_DIR=\"$HOME/Schreib \\\"tisch\\\"\"\n");
    // The file in $HOME/.config is read: $HOME is expanded and each \" inside the quoted value
    // becomes a plain quote.
    EXPECT_EQ(UserShortcutFolders().desktop, home + "/Schreib \"tisch\"");

    ::setenv("XDG_CONFIG_HOME", (dir.path() + "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() + "data").c_str(), 1);
    dir.Write("config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"/srv/desk\"\n");
    // XDG_CONFIG_HOME moves where user-dirs.dirs is looked for, and an absolute desktop path is
    // taken as written.
    EXPECT_EQ(UserShortcutFolders().desktop, "/srv/desk");
    // XDG_DATA_HOME replaces $HOME/.local/share as the parent of applications.
    EXPECT_EQ(UserShortcutFolders().applications, dir.path() + "data/applications");

    for (const Saved& s : saved) {
        if (s.set) {
            ::setenv(s.name, s.value.c_str(), 1);
        } else {
            ::unsetenv(s.name);
        }
    }
}

}  // namespace
