#pragma once
// The chunk part of the download stage: files that the repository's chunk store lists are put
// together from chunks instead of being fetched whole as their .bz2 copies.
//
// When files.xml names a chunk index, the index is fetched (chunks/<digest>.idx), checked
// against its name (its SHA-256) and read. Each file to fetch whose content the index lists is
// then assembled in order in its resumable temporary file (".~<MD5>.chunks" beside it) from:
//   - what that file already holds from an interrupted pass (its first chunks, checked one by
//     one against the index),
//   - chunks of other local files the check stage left in place whose content the index says
//     holds them (read where the index puts them, checked by SHA-256),
//   - chunks of the file's own old content, found by cutting it as the store was cut (only when
//     the index's cutting rule is known here),
//   - chunks of files below the game folder that the manifest does not list (a renamed or
//     moved file's old copy): looked for once, when a file still lacks chunks after the places
//     above, in a bounded walk of the folder that follows no link; a file of a wanted file's
//     size is read where the index puts that file's chunks, one of its name or of a size near
//     it is cut; every chunk is checked by SHA-256, and those files are only ever read,
//   - and, for the rest, chunks fetched in chunk batches (POST download.php, field "chunks",
//     many per request), each unpacked with zstd into a buffer of its known length and checked
//     by SHA-256 on a thread of its own while the pass's thread receives and writes.
// The finished file's MD5 (and SHA-256 for a signed list) is checked against the manifest
// before it is moved over its target, as for a .bz2 download.
//
// Whatever the store cannot give goes the .bz2 way, which runs after this part: every file
// when the index is missing, damaged or not what files.xml names; a file the index does not
// list; a file whose chunk was missing or damaged in two answers; a file whose assembly does
// not come out as the manifest says. Memory is a few chunks (the index allows up to 8 MiB
// each) whatever the size of the files.

#include <vector>

#include "update/File.h"

class TDownloaderThread;

// Runs on the pass's thread before the .bz2 requests. `list` is the download list (the files
// to fetch and the end marker); the files that were assembled are taken out of it, together
// with their share of the total. False after a reported failure that ends the stage (a file
// that cannot be written); everything else leaves the file to the .bz2 requests.
bool RunChunkStage(TDownloaderThread& pass, std::vector<File>& list);
