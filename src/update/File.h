#pragma once
// One manifest entry and the path-ordered set of entries.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct File {
    bool critical = false;           // always verified by digest, also in a quick check
    bool once = false;               // fetched only while the file does not exist locally
    std::u16string path;             // relative to the game folder, folders separated by "\"
    std::array<uint8_t, 16> hash{};  // MD5 of the content as it must lie on disk
    int64_t size = 0;        // byte size of the compressed copy on the server; 0 = nothing to fetch
    double timestamp = 0.0;  // ordering value of the manifest's author, larger for newer content
    bool executable = false;  // the published file has an execute bit: it is written executable
    // The content's SHA-256, read only by a launcher that verifies signed update lists (which
    // then demand one for every entry); checked beside the MD5 wherever that is.
    bool hasSha256 = false;
    std::array<uint8_t, 32> sha256{};

    // The default entry: the end marker that closes every file list.
    File() = default;

    // Decodes the first 32 characters of `hashText` as ParseHash does (raising its error when
    // they are not 32 hexadecimal digits); characters after the 32nd are ignored.
    File(bool critical, bool once, std::u16string path, std::string_view hashText, int64_t size,
         double timestamp);

    bool IsEndMarker() const { return size == 0 && path.empty(); }
};

// Orders entries by path under the user's locale, ignoring letter case; an empty path comes
// before every other. Paths that compare equal are one element of a FileSet.
bool pathLess(const File& a, const File& b);

using FileSet = std::set<File, bool (*)(const File&, const File&)>;

inline FileSet MakeFileSet() {
    return FileSet(&pathLess);
}

// The rule by which two manifest paths are one entry. Two paths collide when they are equal
// under pathLess (one element of a FileSet) or when they name the same local file: "\" and
// "/" alike, "." and empty folder names dropped, and letter case equal under simple case
// folding, one character for one (FoldCaseSimple, as GameFolder matches names). The launcher
// keeps the first of colliding entries and drops the later ones; mkpatch refuses to publish
// them.
//
// Each look-up costs one collation key and two hash look-ups, so 100,000 names take no
// pairwise comparisons. Not for use by two threads at once.
class EntryNames {
public:
    // What a path is looked up by. Computing them is most of the cost of a look-up, and
    // KeysOf may be called by several threads at once (for different paths), so a caller
    // with many paths can compute them in parallel and add them in order.
    struct Keys {
        std::string order;    // the collation key (OrderKeyOf)
        std::u16string file;  // LocalFileKey
    };
    static Keys KeysOf(std::u16string_view path);

    // Adds `path` and returns nullopt when it collides with no path added before; otherwise
    // returns that earlier path and leaves the names as they were.
    std::optional<std::u16string> Add(std::u16string_view path) { return Add(path, KeysOf(path)); }

    // The same with the path's keys computed by KeysOf.
    std::optional<std::u16string> Add(std::u16string_view path, Keys keys);

    size_t size() const { return paths_.size(); }

    // Room for `count` paths, so that adding them does not grow the tables step by step.
    void Reserve(size_t count);

    // The collation key of the path added as the `index`-th (counting those Add accepted):
    // comparing two keys as byte strings orders their paths as pathLess does.
    const std::string& OrderKeyOf(size_t index) const { return *keys_[index]; }

    // The form in which paths that name the same local file are equal.
    static std::u16string LocalFileKey(std::u16string_view path);

private:
    std::vector<std::u16string> paths_;                  // in the order added
    std::vector<const std::string*> keys_;               // keys in byOrder_, in that order
    std::unordered_map<std::string, size_t> byOrder_;    // collation key -> index in paths_
    std::unordered_map<std::u16string, size_t> byFile_;  // local file key -> index in paths_
};
