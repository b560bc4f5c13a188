#pragma once
// Rewrites one existing file as a whole, for tools that edit a file someone else owns and
// runs (kitforge branding a launcher):
//
//   FileRewrite file;
//   std::string content;
//   if (Status status = file.Open(path, content); !status.ok()) ...   // locked and read
//   ... change content ...
//   if (Status status = file.Commit(content); !status.ok()) ...       // replaced, or left as it
//   was
//
// The write goes to the file, not to the path: a symbolic link is followed to its target and
// stays a link. Only a regular file with no other hard link is rewritten (a rename would split
// the links). The new content goes to a temporary file in the target's folder that takes the
// target's owner, group and permission bits and is renamed over it, so readers see the old
// file or the new one. Two FileRewrites of one file (in any processes) take turns through a
// lock on it, the second reading what the first wrote; a change by anyone else between Open
// and Commit makes Commit fail without writing. A process ended by a signal leaves no
// temporary file behind (it has no name until the moment of the rename).

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "platform/FileIo.h"

class FileRewrite {
public:
    // Resolves `path`, locks the file (waiting for another FileRewrite of it to end) and reads
    // it into `content`. Fails, naming the path, when it cannot be read or is not a regular
    // file with a single link.
    Status Open(const std::string& path, std::string& content);

    // Replaces the file's content with `content`, keeping its owner, group and permission bits.
    // Fails, naming the path, when that cannot be done (also when the owner cannot be kept) or
    // the file changed since Open; the file is then as it was. Ends the lock.
    Status Commit(std::string_view content);

    // The resolved path of the file being rewritten.
    const std::string& target() const { return target_; }

private:
    std::string path_;    // as given, for messages
    std::string target_;  // links resolved
    FileHandle locked_;
    struct stat opened_ {};
};
