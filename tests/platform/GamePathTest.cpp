/*
 * Tests how manifest paths, written in UTF-16 with backslashes, become paths on a case-sensitive
 * file system. ManifestPathProblem refuses paths that leave the game folder or cannot name a file.
 * ResolveGamePath and GameFolder::Resolve look each component up by letter case.
 * ResolveConfiguredPath allows ".." and absolute paths. FolderCursor must give exactly the answers
 * of PathExists and OpenForRead.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/FileIo.h"
#include "platform/GamePath.h"
#include "platform/Text.h"
#include "support/TestSupport.h"

namespace {

TEST(ManifestPathTest, AcceptsRelativePathsInsideTheFolder) {
    // "a..b" and ".hidden" are ordinary names, and "a\.\b" has a "." component. All are accepted
    // because only ".." components leave the folder.
    for (const char16_t* path :
         {u"a.txt", u"data\\maps\\x.map", u"data/maps/x.map", u"with space\\f.dat",
          u"\u00fcml\u00e4ut\\\u0444.bin", u"a..b", u".hidden", u"a\\.\\b"}) {
        EXPECT_FALSE(ManifestPathProblem(path)) << Utf16ToUtf8(path);
    }
}

TEST(ManifestPathTest, RefusesPathsThatLeaveTheFolderOrCannotBeFiles) {
    // Refused cases include an empty path, absolute and drive paths, "..", an empty component, a
    // trailing separator and control characters.
    for (const char16_t* path :
         {u"", u"\\etc\\passwd", u"/etc/passwd", u"C:\\Windows\\x.dll", u"c:x.dll", u"..\\x",
          u"a\\..\\..\\x", u"a/../x", u"a\\\\b", u"a\\", u"a\nb", u"a\x01z", u"a\x7fz"}) {
        EXPECT_TRUE(ManifestPathProblem(path)) << Utf16ToUtf8(path);
        // Every refused path also fails to resolve.
        EXPECT_FALSE(ResolveGamePath("/tmp/", path)) << Utf16ToUtf8(path);
    }
}

TEST(ResolveGamePathTest, ResolvesLetterCaseToExistingEntries) {
    TempDir dir;
    dir.Write("System/Data/Map.bin", "x");
    EXPECT_EQ(*ResolveGamePath(dir.path(), u"system\\data\\map.bin"),
              dir.path() + "System/Data/Map.bin");
    // The folders take the existing spelling, and the new last name keeps the manifest's spelling.
    EXPECT_EQ(*ResolveGamePath(dir.path(), u"SYSTEM\\DATA\\new.bin"),
              dir.path() + "System/Data/new.bin");
    // Below a folder that does not exist, the manifest's spelling is used as given.
    EXPECT_EQ(*ResolveGamePath(dir.path(), u"system\\Other\\A.bin"),
              dir.path() + "System/Other/A.bin");
}

TEST(ResolveGamePathTest, MatchesLetterCaseOneCharacterForOne) {
    // Simple case folding, as a case-insensitive file system matches names: a name never
    // finds a file whose name is longer or shorter in characters.
    TempDir dir;
    dir.Write("strasse.txt", "the player's");
    dir.Write("file.dat", "the player's");
    dir.Write("\xc3\x84rger.txt", "the player's");  // "Ärger"
    dir.Write("bad\xff.txt", "not UTF-8");
    struct Case {
        const char16_t* path;
        const char* resolved;
    } cases[] = {
        {u"STRASSE.TXT", "strasse.txt"},
        {u"\u00e4RGER.txt", "\xc3\x84rger.txt"},
        {u"stra\u00dfe.txt",
         "stra\xc3\x9f"
         "e.txt"},                                  // not the existing strasse.txt
        {u"\ufb01le.dat", "\xef\xac\x81le.dat"},    // the ligature is not "fi"
        {u"bad\ufffd.txt", "bad\xef\xbf\xbd.txt"},  // not the name with a stray byte
    };
    for (const Case& c : cases) {
        // The free function and a freshly made GameFolder must give the same answer for each case.
        EXPECT_EQ(*ResolveGamePath(dir.path(), c.path), dir.path() + c.resolved)
            << Utf16ToUtf8(c.path);
        GameFolder folder(dir.path());
        EXPECT_EQ(*folder.Resolve(c.path), dir.path() + c.resolved) << Utf16ToUtf8(c.path);
    }
}

TEST(ResolveGamePathTest, AnExactMatchWinsOverOtherSpellings) {
    TempDir dir;
    dir.Write("a.txt", "lower");
    dir.Write("A.txt", "upper");
    EXPECT_EQ(*ResolveGamePath(dir.path(), u"A.txt"), dir.path() + "A.txt");
    // Both entries match "a.TXT" ignoring case. "A.txt" wins because 'A' (0x41) sorts before 'a'
    // (0x61).
    EXPECT_EQ(*ResolveGamePath(dir.path(), u"a.TXT"), dir.path() + "A.txt");  // smallest name
}

TEST(ResolveConfiguredPathTest, KeepsParentFoldersAndAbsolutePaths) {
    TempDir dir;
    dir.Write("Bin/game", "x");
    // With a ".." component the path is kept literally, so "bin" is not changed to the existing
    // "Bin".
    EXPECT_EQ(ResolveConfiguredPath(dir.path() + "launcher/", u"..\\bin\\game"),
              dir.path() + "launcher/../bin/game");
    EXPECT_EQ(ResolveConfiguredPath(dir.path(), u"bin\\game"), dir.path() + "Bin/game");
    EXPECT_EQ(ResolveConfiguredPath("/ignored/", u"/opt/game"), "/opt/game");
}

// The cursor keeps the last folder open; whatever order paths come in, every answer is the one
// the plain functions give, errors included.
TEST(FolderCursorTest, AnswersAsThePlainFunctionsInAnyOrder) {
    TempDir dir;
    dir.Write("a/x.txt", "ax");
    dir.Write("a/y.txt", "ay");
    dir.Write("b/x.txt", "bx");
    // The link, the unreadable y.txt and the list's repeats, missing folders, a file used as a
    // folder and bare folders all test the cursor against its kept-open folder.
    ASSERT_EQ(::symlink((dir.path() + "b").c_str(), (dir.path() + "link").c_str()), 0);
    ASSERT_EQ(::chmod((dir.path() + "a/y.txt").c_str(), 0), 0);
    const std::vector<std::string> paths = {
        "a/x.txt",    "a/y.txt",   "b/x.txt", "a/x.txt", "a/missing", "missing/x.txt",
        "link/x.txt", "a/x.txt/z", "b/x.txt", "a",       "a/",        "b/x.txt"};
    FolderCursor cursor;
    for (const std::string& relative : paths) {
        const std::string path = dir.path() + relative;
        EXPECT_EQ(cursor.Exists(path), PathExists(path)) << relative;
        FileHandle viaCursor;
        FileHandle plain;
        Status a = cursor.OpenForRead(path, viaCursor);
        Status b = OpenForRead(path, plain);
        EXPECT_EQ(a.ok(), b.ok()) << relative;
        EXPECT_EQ(a.ToString(), b.ToString()) << relative;
        if (a.ok() && b.ok()) {
            char first[2] = {};
            char second[2] = {};
            // Both handles read the first two bytes, and the counts and bytes must agree.
            ASSERT_EQ(::read(viaCursor.Fd(), first, 2), ::read(plain.Fd(), second, 2));
            EXPECT_EQ(std::string(first, 2), std::string(second, 2)) << relative;
        }
    }
}

}  // namespace
