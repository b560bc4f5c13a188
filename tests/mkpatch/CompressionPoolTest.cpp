/*
 * Tests bzip2 chunk joining and the compression pool. CompressChunk turns each slice of at most
 * kChunkBytes into its own bzip2 stream, and Bzip2Joiner stitches those streams into a single
 * stream between Begin and End. RunFileTasks takes a batch of FileTasks and reports progress
 * through an optional callback. For each task it sets a result: Compressed, Kept or Failed.
 */
#include <gtest/gtest.h>

#include "mkpatch/Bzip2Join.h"
#include "mkpatch/CompressionPool.h"
#include "support/TestSupport.h"
#include "update/DownloadStage.h"
#include "update/FileUtils.h"
#include "update/Md5.h"

namespace {

// Content whose chunks grow most in bzip2's first run-length step (runs of exactly four).
std::string RunsOfFour(size_t size) {
    std::string data;
    // Appends groups of four equal letters, cycling through a to z. The last group can overshoot
    // the size by up to three bytes, so resize trims it. For example, size 10 gives "aaaabbbbcc".
    for (size_t i = 0; data.size() < size; ++i) {
        data.append(4, static_cast<char>('a' + i % 26));
    }
    data.resize(size);
    return data;
}

FileTask Task(const std::string& source, const std::string& target, uint64_t size,
              const std::string& keepIfHash = "") {
    FileTask task;
    task.source = source;
    task.target = target;
    task.size = size;
    task.keepIfHash = keepIfHash;
    return task;
}

TEST(Bzip2JoinTest, JoinedChunksAreOneStreamOfTheWholeContent) {
    // The cases cover a single byte, an exact chunk boundary, a short last chunk, content that
    // grows under run-length coding, and all zeros.
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"one byte", "x"},
        {"exactly one chunk", PseudoRandomBytes(kChunkBytes, 1)},
        {"random, two and a half chunks", PseudoRandomBytes(kChunkBytes * 5 / 2, 2)},
        {"runs of four, three chunks and a byte", RunsOfFour(kChunkBytes * 3 + 1)},
        {"zeros", std::string(kChunkBytes * 2, '\0')},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FileHandle out;
        ASSERT_TRUE(OpenForWrite(dir.path() + "out.bz2", out).ok());
        Bzip2Joiner joiner(out);
        joiner.Begin();
        // Slices start at multiples of kChunkBytes and substr shortens the last one. Two and a
        // half chunks gives three streams, the last holding half a chunk.
        for (size_t at = 0; at < c.content.size(); at += kChunkBytes) {
            std::string stream;
            ASSERT_TRUE(CompressChunk(std::string_view(c.content).substr(at, kChunkBytes), stream));
            ASSERT_TRUE(joiner.Add(stream).ok()) << c.what << " at " << at;
        }
        ASSERT_TRUE(joiner.End().ok());
        ASSERT_TRUE(out.Close().ok());
        std::string joined = dir.Read("out.bz2");
        // The joiner's own byte count must agree with what actually reached the file.
        EXPECT_EQ(joiner.bytesWritten(), joined.size()) << c.what;
        EXPECT_TRUE(Bunzip2(joined) == c.content) << c.what;  // throws unless one stream
    }
}

// Add must reject a stream holding more than one block, and also text that only begins like a
// bzip2 header.
TEST(Bzip2JoinTest, RefusesWhatIsNotAOneBlockStream) {
    TempDir dir;
    FileHandle out;
    ASSERT_TRUE(OpenForWrite(dir.path() + "out.bz2", out).ok());
    Bzip2Joiner joiner(out);
    joiner.Begin();
    std::string twoBlocks =
        Bzip2Compress(PseudoRandomBytes(1000000, 3));  // over one block of size 9
    EXPECT_FALSE(joiner.Add(twoBlocks).ok());
    EXPECT_FALSE(joiner.Add("BZh9 not a stream at all").ok());
}

// One run holds three tasks. The big one is above kChunkedFileBytes, so it is compressed in
// chunks. The small one has a keepIfHash for other content, so it is compressed. The same one has
// a keepIfHash equal to its own MD5, so it is kept and writes no output.
TEST(CompressionPoolTest, CompressesKeepsAndReportsFailures) {
    TempDir dir;
    const std::string big = RunsOfFour(kChunkedFileBytes + kChunkBytes + 7);  // chunked
    dir.Write("big.dat", big);
    dir.Write("small.dat", "small");
    dir.Write("same.dat", "unchanged");
    FileTask bigTask = Task(dir.path() + "big.dat", dir.path() + "big.bz2", big.size());
    FileTask smallTask =
        Task(dir.path() + "small.dat", dir.path() + "small.bz2", 5, Md5Hex("other"));
    FileTask sameTask =
        Task(dir.path() + "same.dat", dir.path() + "same.bz2", 9, Md5Hex("unchanged"));
    std::vector<BuildProgress> reports;
    RunFileTasks({&bigTask, &smallTask, &sameTask}, 3,
                 [&](const BuildProgress& p) { reports.push_back(p); });

    EXPECT_EQ(bigTask.result, FileTask::Result::Compressed);
    EXPECT_EQ(bigTask.hash, Md5Hex(big));
    EXPECT_EQ(bigTask.bytesOut, dir.Read("big.bz2").size());
    EXPECT_TRUE(Bunzip2(dir.Read("big.bz2")) == big);
    EXPECT_EQ(smallTask.result, FileTask::Result::Compressed);  // its hash differed
    EXPECT_EQ(Bunzip2(dir.Read("small.bz2")), "small");
    EXPECT_EQ(sameTask.result, FileTask::Result::Kept);
    EXPECT_FALSE(dir.Exists("same.bz2"));
    ASSERT_FALSE(reports.empty());
    // The last report counts all three files and shows bytesDone equal to bytesTotal.
    EXPECT_EQ(reports.back().filesDone, 3u);
    EXPECT_EQ(reports.back().bytesDone, reports.back().bytesTotal);

    // The source does not exist, but its recorded size is twice the chunked threshold. The task
    // must end Failed, with an error naming the source, and the run accepts a null callback.
    FileTask missing =
        Task(dir.path() + "gone.dat", dir.path() + "gone.bz2", kChunkedFileBytes * 2);
    RunFileTasks({&missing}, 2, nullptr);
    EXPECT_EQ(missing.result, FileTask::Result::Failed);
    EXPECT_NE(missing.error.ToString().find("gone.dat"), std::string::npos)
        << missing.error.ToString();
}

}  // namespace
