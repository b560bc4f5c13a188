/*
 * Tests the state file that holds the last update timestamp. It checks where the file lives beside
 * the game executable, that it stores the raw 8 bytes of a double, that short or long files are
 * tolerated, and that an unreadable file or a failed write is reported.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "platform/Exception.h"
#include "support/TestSupport.h"
#include "update/StateFile.h"

namespace {

// The folder is the directory part of the game path, with backslashes turned into '/'. An existing
// folder that differs only in case ("System") is used instead of the spelling in the path.
TEST(StateFileTest, LivesInTheGameExecutablesFolderMatchedIgnoringCase) {
    TempDir dir;
    EXPECT_EQ(StateFilePath(dir.path(), "game.bin"), dir.path() + "data.dat");
    EXPECT_EQ(StateFilePath(dir.path(), "system\\game.bin"), dir.path() + "system/data.dat");
    dir.Write("System/x", "");
    EXPECT_EQ(StateFilePath(dir.path(), "system\\game.bin"), dir.path() + "System/data.dat");
}

TEST(StateFileTest, ReadsWhatItWroteAndKeepsZeroWithoutAFile) {
    TempDir dir;
    std::string path = dir.path() + "data.dat";
    double value = 1.0;
    // A missing file counts as success and leaves the value as it was.
    ASSERT_TRUE(LoadLastTimestamp(path, value).ok());
    EXPECT_EQ(value, 1.0);  // untouched: the caller starts from 0.0

    double last = 0.0;
    // The file is the raw 8 bytes of the double, and `last` takes the new value only when the
    // write succeeds.
    StoreLastTimestamp(path, 1734300000.25, last);
    EXPECT_EQ(last, 1734300000.25);
    EXPECT_EQ(dir.Read("data.dat").size(), 8u);
    double read = 0.0;
    ASSERT_TRUE(LoadLastTimestamp(path, read).ok());
    EXPECT_EQ(read, 1734300000.25);
}

TEST(StateFileTest, AShortFileFillsTheLowBytesAndExtraBytesAreIgnored) {
    TempDir dir;
    double value = 0.0;
    // Four bytes fill only the low bytes of the double's bit pattern and the rest stay zero,
    // giving bits 0x04030201.
    dir.Write("data.dat", std::string("\x01\x02\x03\x04", 4));
    ASSERT_TRUE(LoadLastTimestamp(dir.path() + "data.dat", value).ok());
    uint64_t bits;
    std::memcpy(&bits, &value, 8);
    EXPECT_EQ(bits, 0x04030201u);

    // The first eight bytes are the little-endian bits of 1.0; the eight bytes after them are
    // ignored.
    dir.Write("data.dat", std::string("\0\0\0\0\0\0\xf0\x3f"
                                      "trailing",
                                      16));
    ASSERT_TRUE(LoadLastTimestamp(dir.path() + "data.dat", value).ok());
    EXPECT_EQ(value, 1.0);
}

TEST(StateFileTest, AnUnreadableFileIsAnError) {
    // Root can read a file whose mode is 0, so the read would not fail.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    TempDir dir;
    std::string path = dir.Write("data.dat", "12345678");
    ::chmod(path.c_str(), 0);
    double value = 0.0;
    Status status = LoadLastTimestamp(path, value);
    EXPECT_FALSE(status.ok());
    EXPECT_NE(status.code(), 0);
}

TEST(StateFileTest, AFailedWriteRaisesAndKeepsTheOldValue) {
    TempDir dir;
    double last = 5.0;
    // The folder "missing" does not exist, so the write fails and throws.
    EXPECT_THROW(StoreLastTimestamp(dir.path() + "missing/data.dat", 9.0, last), Exception);
    EXPECT_EQ(last, 5.0);
}

}  // namespace
