// The chunk store as mkpatch publishes it: what a launcher of the chunk path will read.

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <set>

#include "mkpatch/ManifestFile.h"
#include "mkpatch/RepositoryBuilder.h"
#include "support/TestSupport.h"
#include "update/ChunkIndex.h"
#include "update/FileUtils.h"
#include "update/Manifest.h"

namespace fs = std::filesystem;

namespace {

class ChunkStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Large enough for several chunks; the copy shares all of its chunks.
        game.Write("game/data/big.pak", PseudoRandomBytes(3 << 20, 1));
        game.Write("game/data/copy.pak", PseudoRandomBytes(3 << 20, 1));
        game.Write("game/readme.txt", "a small file is one chunk");
        game.Write("game/empty.txt", "");
    }

    BuildSummary Build() {
        BuildResult result = BuildRepository(game.path() + "game", repo(), options, nullptr);
        for (const std::string& error : result.errors) {
            ADD_FAILURE() << error;
        }
        EXPECT_TRUE(result.ok);
        EXPECT_TRUE(ReadPreviousManifest(repo() + "/files.xml", previous).ok());
        return result.summary;
    }

    std::string repo() const { return game.path() + "repo"; }

    // The index files.xml names, read as a launcher would: its bytes must have the digest of
    // its name.
    ChunkIndex Index() {
        Sha256Digest digest{};
        EXPECT_TRUE(ParseSha256Hex(previous.chunkIndex, digest)) << previous.chunkIndex;
        const std::string bytes = game.Read("repo/" + ChunkIndexPath(digest));
        EXPECT_EQ(Sha256Of(bytes), digest);
        ChunkIndex index;
        EXPECT_TRUE(ParseChunkIndex(bytes, index).ok());
        return index;
    }

    // A file put together from its stored chunks, each checked against its digest.
    std::string Assemble(const ChunkIndex& index, const std::string& md5Hex) {
        Md5Digest md5{};
        for (size_t i = 0; i < md5.size(); ++i) {
            md5[i] = static_cast<uint8_t>(std::stoi(md5Hex.substr(2 * i, 2), nullptr, 16));
        }
        const ChunkIndex::File* file = index.Find(md5);
        EXPECT_NE(file, nullptr) << md5Hex;
        std::string content;
        for (uint32_t c = 0; file && c < file->chunkCount; ++c) {
            const ChunkEntry chunk = index.chunk(file->firstChunk + c);
            const std::string stored = game.Read("repo/" + ChunkStorePath(chunk.digest));
            EXPECT_EQ(stored.size(), chunk.storedBytes);
            std::string raw(chunk.rawBytes, '\0');
            size_t n = ZSTD_decompress(raw.data(), raw.size(), stored.data(), stored.size());
            EXPECT_EQ(n, chunk.rawBytes);
            EXPECT_EQ(Sha256Of(raw), chunk.digest);
            content += raw;
        }
        return content;
    }

    size_t ChunkFiles() const {
        size_t count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(repo() + "/chunks")) {
            count += entry.path().extension() == ".zst";
        }
        return count;
    }

    TempDir game;
    BuildOptions options;
    PreviousManifest previous;
};

}  // namespace

TEST_F(ChunkStoreTest, EveryFileCanBePutTogetherFromTheStoreWhichHoldsEachChunkOnce) {
    const BuildSummary summary = Build();
    const ChunkIndex index = Index();
    EXPECT_EQ(summary.chunkIndex, previous.chunkIndex);
    EXPECT_EQ(index.fileCount(), 3u);  // big.pak and copy.pak are one content
    for (const char* name : {"data/big.pak", "data/copy.pak", "readme.txt", "empty.txt"}) {
        const std::string path = std::string(name);
        std::string manifestPath = path;
        std::replace(manifestPath.begin(), manifestPath.end(), '/', '\\');
        EXPECT_EQ(Assemble(index, previous.entries.at(manifestPath).hash),
                  game.Read("game/" + path))
            << name;
    }
    std::set<Sha256Digest> unique;
    for (uint64_t c = 0; c < index.chunkCount(); ++c) {
        unique.insert(index.chunk(c).digest);
    }
    EXPECT_EQ(ChunkFiles(), unique.size());
    EXPECT_EQ(summary.chunksNew, unique.size());
}

// Launchers read files.xml as the manifest format says: only the root's children. The
// attribute that names the index changes nothing of what they read.
TEST_F(ChunkStoreTest, TheManifestNamesItsIndexWhereLaunchersDoNotLook) {
    Build();
    const std::string manifest = game.Read("repo/files.xml");
    const std::string attribute = " chunk-index=\"" + previous.chunkIndex + "\"";
    ASSERT_NE(manifest.find("<files" + attribute + ">\n"), std::string::npos) << manifest;
    std::string without = manifest;
    without.erase(without.find(attribute), attribute.size());

    MessageBoxRecorder boxes;
    FileSet withSet = MakeFileSet(), withoutSet = MakeFileSet();
    File self;
    ASSERT_TRUE(ParseManifest(manifest, withSet, self));
    ASSERT_TRUE(ParseManifest(without, withoutSet, self));
    ASSERT_EQ(withSet.size(), 4u);
    ASSERT_EQ(withSet.size(), withoutSet.size());
    for (auto a = withSet.begin(), b = withoutSet.begin(); a != withSet.end(); ++a, ++b) {
        EXPECT_EQ(a->path, b->path);
        EXPECT_EQ(a->hash, b->hash);
        EXPECT_EQ(a->size, b->size);
    }
    EXPECT_TRUE(boxes.boxes().empty());
}

TEST_F(ChunkStoreTest, AnUnchangedFileCostsNothingAndAChangedOneOnlyItsNewChunks) {
    Build();
    const std::string firstIndex = previous.chunkIndex;
    BuildSummary again = Build();
    EXPECT_EQ(again.chunksNew, 0u);
    EXPECT_EQ(again.chunkIndex, firstIndex);  // the same index, not a new one

    // A few bytes changed in the middle of one copy of the content.
    std::string changed = game.Read("game/data/copy.pak");
    changed.replace(1500000, 10, "0123456789");
    game.Write("game/data/copy.pak", changed);
    BuildSummary third = Build();
    EXPECT_GE(third.chunksNew, 1u);
    EXPECT_LE(third.chunksNew, 2u);
    const ChunkIndex index = Index();
    EXPECT_EQ(Assemble(index, previous.entries.at("data\\copy.pak").hash), changed);

    // A chunk deleted by hand: the files that need it are cut again and it is stored again.
    const ChunkEntry lost = index.chunk(index.Find(index.file(0).md5)->firstChunk);
    fs::remove(repo() + "/" + ChunkStorePath(lost.digest));
    EXPECT_EQ(Build().chunksNew, 1u);
    EXPECT_TRUE(fs::exists(repo() + "/" + ChunkStorePath(lost.digest)));
}

// A launcher that fetched an older manifest may still want its chunks: they stay until a run
// at least keepRemovedSeconds after that index was replaced.
TEST_F(ChunkStoreTest, ChunksOfReplacedIndexesStayForOlderManifestsUntilTheirTimeIsUp) {
    options.keepRemovedSeconds = 0;
    Build();
    const std::string oldIndex = previous.chunkIndex;
    game.Write("game/readme.txt", "the readme, changed");
    Build();
    const std::string newIndex = previous.chunkIndex;
    ASSERT_NE(oldIndex, newIndex);
    const std::string oldChunk = "chunks/" +
                                 Sha256Hex(Sha256Of("a small file is one chunk")).substr(0, 2) +
                                 "/" + Sha256Hex(Sha256Of("a small file is one chunk")) + ".zst";
    EXPECT_TRUE(game.Exists("repo/" + oldChunk));
    EXPECT_TRUE(game.Exists("repo/chunks/" + oldIndex + ".idx"));
    EXPECT_NE(game.Read("repo/.mkpatch-state").find("index "), std::string::npos);

    // The next run deletes them (the old manifest's time is up), and keeps the current ones.
    BuildSummary third = Build();
    EXPECT_EQ(third.chunksDeleted, 2u);
    EXPECT_FALSE(game.Exists("repo/" + oldChunk));
    EXPECT_FALSE(game.Exists("repo/chunks/" + oldIndex + ".idx"));
    EXPECT_EQ(Assemble(Index(), previous.entries.at("readme.txt").hash), "the readme, changed");
}

TEST_F(ChunkStoreTest, WithoutChunksTheManifestNamesNoIndexAndTheStoreStaysForOlderManifests) {
    Build();
    const std::string index = previous.chunkIndex;
    const size_t chunks = ChunkFiles();
    options.chunks = false;
    BuildSummary summary = Build();
    EXPECT_TRUE(summary.chunkIndex.empty());
    EXPECT_EQ(game.Read("repo/files.xml").find("chunk-index"), std::string::npos);
    EXPECT_EQ(ChunkFiles(), chunks);
    EXPECT_TRUE(game.Exists("repo/chunks/" + index + ".idx"));
    EXPECT_EQ(summary.chunksDeleted, 0u);

    // A repository that never had a store gets none.
    options.chunks = false;
    TempDir other;
    BuildResult plain =
        BuildRepository(game.path() + "game", other.path() + "repo", options, nullptr);
    EXPECT_TRUE(plain.ok);
    EXPECT_FALSE(other.Exists("repo/chunks"));
}
