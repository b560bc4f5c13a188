#pragma once
// The manifest files.xml: one element per file under the root, the optional "self" element
// first.
//
//   <files>
//     <self path="launcher" hash="..." size="123"/>
//     <normal path="data\a.bin" size="1024" hash="..." timestamp="41d9..."/>
//     <critical path="system\game.bin" size="2048" hash="..." timestamp="..." once="once"/>
//   </files>

#include <string>
#include <string_view>
#include <vector>

#include "update/File.h"

// Parses `body` into `set` (emptied first) and `self` (the default File when there is none).
// Returns false after a box captioned "Error in XML file!" when the document is not
// well-formed, holds a "timestamp" element, or names a path that would leave the game folder.
// A malformed hash or timestamp raises an Exception instead. Of entries whose paths collide
// (EntryNames: one set element, or one local file) the first stays and the rest are dropped.
//
// With `readSha256` (a launcher that verifies signed lists) every entry, the self entry too,
// must carry a "sha256" attribute of 64 hexadecimal digits, which goes to its sha256; an entry
// without one is refused like a refused path. Without it the attribute is passed over like any
// other unknown attribute.
bool ParseManifest(std::string_view body, FileSet& set, File& self, bool readSha256 = false);

// The same, parsing `body` where it lies: the parser rewrites it, and nothing of it is copied.
// `body` is of no further use afterwards.
bool ParseManifestInPlace(std::string& body, FileSet& set, File& self, bool readSha256 = false);

// The same into a list in the order of a FileSet (pathLess), without the end marker: what the
// update pass works on. Each path is keyed by the collator once and the list sorted by the
// keys, which costs far less than building a FileSet of a large manifest. `chunkIndex`, when
// given, gets the root's "chunk-index" attribute as it stands ("" without one): the name of
// the repository's chunk index.
bool ParseManifestInPlace(std::string& body, std::vector<File>& list, File& self,
                          bool readSha256 = false, std::string* chunkIndex = nullptr);
