/*
 * Tests FileRewrite's open-then-commit cycle on real files in a temporary folder. The cases cover
 * a rewrite through a symbolic link, paths a rename cannot replace, two rewrites of one file and a
 * change by another writer in between, and processes killed during a large write. Each rewrite
 * calls Open, which hands back the current content, and then Commit. Results are checked through
 * the returned Status and through the folder's listing, so a temporary file left beside the target
 * fails the test.
 */
#include "platform/FileRewrite.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/TestSupport.h"

namespace {

// An unopened folder leaves handle null, so the loop condition is null at once and the set comes
// back empty.
std::set<std::string> Listing(const std::string& dir) {
    std::set<std::string> names;
    DIR* handle = ::opendir(dir.c_str());
    while (dirent* entry = handle ? ::readdir(handle) : nullptr) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.insert(name);
        }
    }
    if (handle) {
        ::closedir(handle);
    }
    return names;
}

// A failed Open returns its own Status, so Commit runs only on a file that opened. The old content
// is read but unused.
Status Rewrite(const std::string& path, const std::string& content) {
    FileRewrite file;
    std::string old;
    Status status = file.Open(path, old);
    return status.ok() ? file.Commit(content) : status;
}

// The file a link names is rewritten, the link stays; owner, group and mode stay.
TEST(FileRewriteTest, WritesTheFileALinkNamesKeepingOwnerAndMode) {
    TempDir dir;
    const std::string target = dir.Write("bin/launcher", "old");
    // Mode 04751 includes set-user-id, which the commit is expected to keep.
    ASSERT_EQ(::chmod(target.c_str(), 04751), 0);
    const bool root = ::geteuid() == 0;
    // Only root can give the file another owner, so the owner and group checks run only then.
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
        ASSERT_EQ(::chmod(target.c_str(), 04751), 0);  // chown cleared set-user-id
    }
    const std::string link = dir.path() + "launcher";
    // The link's target is relative and is resolved against the link's own folder.
    ASSERT_EQ(::symlink("bin/launcher", link.c_str()), 0);

    FileRewrite file;
    std::string content, error;
    ASSERT_TRUE(Ok(file.Open(link, content)));
    EXPECT_EQ(content, "old");
    // target() reports the file the link names, not the link.
    EXPECT_EQ(file.target(), target);
    ASSERT_TRUE(Ok(file.Commit("new")));

    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(dir.Read("bin/launcher"), "new");
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04751u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    // Only "launcher" may remain in bin, so no temporary file is left next to the target.
    EXPECT_EQ(Listing(dir.path() + "bin"), std::set<std::string>{"launcher"});
}

TEST(FileRewriteTest, RefusesWhatARenameCannotRewrite) {
    TempDir dir;
    const std::string linked = dir.Write("linked", "kept");
    // The second name raises the link count to 2, which the first case's message expects.
    ASSERT_EQ(::link(linked.c_str(), (dir.path() + "other-name").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir.path() + "pipe").c_str(), 0600), 0);
    dir.Write("folder/x", "");
    const struct {
        std::string path;
        const char* error;
    } cases[] = {
        {linked, "has 2 hard links"},
        {dir.path() + "folder", "is a folder, not a regular file"},
        {"/dev/null", "is a device"},
        {dir.path() + "pipe", "is a pipe"},
        {dir.path() + "absent", "absent: No such file"},
    };
    for (const auto& c : cases) {
        FileRewrite file;
        std::string content;
        Status status = file.Open(c.path, content);
        EXPECT_FALSE(status.ok()) << c.path;
        EXPECT_NE(status.ToString().find(c.error), std::string::npos) << status.ToString();
    }
    // The refusals must not have touched the hard-linked file.
    EXPECT_EQ(dir.Read("linked"), "kept");
}

// Two rewrites of one file take turns, the second reading what the first wrote; a change by
// anyone else between reading and writing stops the write.
TEST(FileRewriteTest, ConcurrentRewritesLoseNothing) {
    TempDir dir;
    const std::string path = dir.Write("launcher", "base");
    FileRewrite first;
    std::string content;
    ASSERT_TRUE(Ok(first.Open(path, content)));

    std::string secondRead;
    Status secondStatus;
    std::thread second([&] {
        FileRewrite file;
        secondStatus = file.Open(path, secondRead);
        if (secondStatus.ok()) {
            secondStatus = file.Commit(secondRead + "+second");
        }
    });
    // The first rewrite commits after the second has had time to call Open. The expected read of
    // "base+first" shows the second Open returned only after that commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(Ok(first.Commit(content + "+first")));
    second.join();
    EXPECT_TRUE(Ok(secondStatus));
    EXPECT_EQ(secondRead, "base+first");
    EXPECT_EQ(dir.Read("launcher"), "base+first+second");

    FileRewrite third;
    ASSERT_TRUE(Ok(third.Open(path, content)));
    // The pause makes the outside write carry a later modification time than the one seen at Open.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later modification time
    WriteFileOrDie(path, "changed by someone else");
    Status lost = third.Commit("lost");
    EXPECT_FALSE(lost.ok());
    EXPECT_NE(lost.ToString().find("changed while it was being rewritten"), std::string::npos)
        << lost.ToString();
    EXPECT_EQ(dir.Read("launcher"), "changed by someone else");
    // A refused commit also leaves no temporary file.
    EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"launcher"});
}

// Ended by a signal at any moment of a large write: the old file or the new one, and no
// temporary file left beside it.
TEST(FileRewriteTest, ASignalLeavesNoTemporaryFile) {
    TempDir dir;
    const std::string path = dir.Write("launcher", "old");
    // 48 << 20 is 50,331,648 bytes, long enough that the signal can arrive during the write.
    const std::string big(size_t(48) << 20, 'n');
    // Delays from 0 to 150 ms move the signal across the write. Each pair starts again from "old".
    for (int delayMs : {0, 2, 10, 40, 150}) {
        for (int signal : {SIGTERM, SIGINT}) {
            WriteFileOrDie(path, "old");
            pid_t child = ::fork();
            ASSERT_GE(child, 0);
            // The child's exit code is not checked. Only the folder and the file content count.
            if (child == 0) {
                ::_exit(Rewrite(path, big).ok() ? 0 : 1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            ::kill(child, signal);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_EQ(Listing(dir.path()), std::set<std::string>{"launcher"}) << delayMs;
            const std::string now = ReadFileOrEmpty(path);
            // A partial write would show up as a size other than "old" and other than the full 48
            // MiB.
            EXPECT_TRUE(now == "old" || now.size() == big.size()) << delayMs << " " << now.size();
        }
    }
}

}  // namespace
