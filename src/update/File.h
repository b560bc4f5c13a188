#pragma once
// One manifest entry and the path-ordered set of entries.

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

struct File {
    bool critical = false;  // always verified by digest, also in a quick check
    bool once = false;      // fetched only while the file does not exist locally
    std::u16string path;    // relative to the game folder, folders separated by "\"
    std::array<uint8_t, 16> hash{};  // MD5 of the content as it must lie on disk
    int64_t size = 0;       // byte size of the compressed copy on the server; 0 = nothing to fetch
    double timestamp = 0.0;  // ordering value of the manifest's author, larger for newer content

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
