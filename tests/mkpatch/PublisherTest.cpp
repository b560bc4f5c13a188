// The publish step on its own: a repository with an earlier publication, a staged new one,
// and faults placed at each step.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "mkpatch/Publisher.h"
#include "support/TestSupport.h"
#include "update/ChunkIndex.h"

namespace fs = std::filesystem;

namespace {

// The repository as an earlier run left it, with one removed entry's copy due for deletion,
// and a new publication staged: a changed copy and a copy in a new folder.
struct StagedRepository {
    StagedRepository() {
        dir.Write("repo/files.xml", "old manifest");
        dir.Write("repo/.mkpatch-state", "old state");
        dir.Write("repo/a.txt.bz2", "old a");
        dir.Write("repo/gone/old.txt.bz2", "removed long ago");
        dir.Write("repo/.mkpatch-staging/a.txt.bz2", "new a");
        dir.Write("repo/.mkpatch-staging/sub/b.txt.bz2", "new b");
        // The chunk store: a chunk that no kept index names, and a new chunk staged.
        dir.Write("repo/" + kOldChunk, "old chunk");
        dir.Write("repo/.mkpatch-staging/" + kNewChunk, "new chunk");

        publication.repo = dir.path() + "repo";
        publication.staging = publication.repo + "/.mkpatch-staging";
        publication.copies = {{publication.staging + "/a.txt.bz2", "a.txt"},
                              {publication.staging + "/sub/b.txt.bz2", "sub/b.txt"}};
        publication.stateText = "new state";
        publication.manifestText = "new manifest";
        publication.due = {"gone/old.txt"};
        publication.named = {"a.txt", "sub/b.txt"};
        // The new index names the new chunk only.
        const std::string index =
            FormatChunkIndex(kChunkParams, {{Md5Digest{}, 9, {{Sha256Of("new chunk"), 9, 9}}}});
        const std::string indexPath = ChunkIndexPath(Sha256Of(index));
        dir.Write("repo/.mkpatch-staging/" + indexPath, index);
        publication.storeFiles = {{publication.staging + "/" + kNewChunk, kNewChunk},
                                  {publication.staging + "/" + indexPath, indexPath}};
        publication.keptIndexes = {Sha256Hex(Sha256Of(index))};
    }

    const std::string kOldChunk = "chunks/aa/" + std::string(64, 'a') + ".zst";
    const std::string kNewChunk = ChunkStorePath(Sha256Of("new chunk"));

    // Replaces the file `relative` by a folder, which no rename can replace.
    void MakeFolder(const std::string& relative) {
        fs::remove(dir.path() + relative);
        dir.Write(relative + "/x", "");
    }

    TempDir dir;
    Publication publication;
};

TEST(PublisherTest, PutsEverythingInPlaceInOrderAndThenDeletesWhatIsDue) {
    StagedRepository staged;
    BuildResult result;
    Publish(staged.publication, result);
    ASSERT_TRUE(result.ok);
    EXPECT_TRUE(result.errors.empty());
    const TempDir& dir = staged.dir;
    EXPECT_EQ(dir.Read("repo/a.txt.bz2"), "new a");
    EXPECT_EQ(dir.Read("repo/sub/b.txt.bz2"), "new b");
    EXPECT_EQ(dir.Read("repo/.mkpatch-state"), "new state");
    EXPECT_EQ(dir.Read("repo/files.xml"), "new manifest");
    EXPECT_FALSE(dir.Exists("repo/gone"));  // the copy and its emptied folder
    EXPECT_EQ(result.summary.deleted, 1u);
    EXPECT_EQ(dir.Read("repo/" + staged.kNewChunk), "new chunk");
    EXPECT_FALSE(dir.Exists("repo/" + staged.kOldChunk));  // no kept index names it
    EXPECT_EQ(result.summary.chunksDeleted, 1u);
}

TEST(PublisherTest, AFailureHalfWayStopsBeforeTheNextStepAndNeverDeletes) {
    struct Case {
        const char* what;
        std::function<void(StagedRepository&)> fault;
        const char* errorNames;  // the path the error names
        bool allCopiesMoved;
        bool stateWritten;
    } cases[] = {
        {"a copy's folder is taken by a file",
         [](StagedRepository& r) { r.dir.Write("repo/sub", "a file, not a folder"); }, "repo/sub",
         false, false},
        {"the state file cannot be replaced",
         [](StagedRepository& r) { r.MakeFolder("repo/.mkpatch-state"); }, "repo/.mkpatch-state",
         true, false},
        {"the manifest cannot be replaced",
         [](StagedRepository& r) { r.MakeFolder("repo/files.xml"); }, "repo/files.xml", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StagedRepository staged;
        c.fault(staged);
        const TempDir& dir = staged.dir;
        const std::string stateBefore = dir.Read("repo/.mkpatch-state");
        BuildResult result;
        Publish(staged.publication, result);

        EXPECT_FALSE(result.ok);
        ASSERT_EQ(result.errors.size(), 1u);
        EXPECT_NE(result.errors[0].find(c.errorNames), std::string::npos) << result.errors[0];
        // Copies are moved one by one: the first is in place whatever failed after it.
        EXPECT_EQ(dir.Read("repo/a.txt.bz2"), "new a");
        EXPECT_EQ(dir.Exists("repo/sub/b.txt.bz2"), c.allCopiesMoved);
        EXPECT_EQ(dir.Read("repo/.mkpatch-state"), c.stateWritten ? "new state" : stateBefore);
        EXPECT_NE(dir.Read("repo/files.xml"), "new manifest");  // the old manifest stays
        EXPECT_TRUE(dir.Exists("repo/gone/old.txt.bz2"));       // nothing is deleted
        EXPECT_TRUE(dir.Exists("repo/" + staged.kOldChunk));
        EXPECT_EQ(result.summary.deleted, 0u);
    }
}

}  // namespace
