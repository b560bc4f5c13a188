#pragma once
// The repository that the patchserver targets serve from, made once per process below the
// scratch folder: copies, a link to one, a folder with a copy's name, mkpatch's own files, a
// file that is no copy, and links to a copy and a folder outside the repository. The files
// that may never be served hold texts that the targets look for in what is served.

#include <unistd.h>

#include <string>

#include "FuzzSupport.h"
#include "patchserver/RepoPath.h"

inline constexpr const char* kUnservable[] = {"OUTSIDE-SECRET", "STATE-SECRET", "STAGING-SECRET"};

inline const RepoRoot& FixtureRepository() {
    static const RepoRoot root = [] {
        const std::string base = ScratchFolder();
        const std::string repo = base + "repo/";
        WriteScratchFile(repo + "files.xml", "<files/>");
        WriteScratchFile(repo + "a.txt.bz2", "BZh9-copy-of-a");
        WriteScratchFile(repo + "Dir/b.txt.bz2", "BZh9-copy-of-b");
        WriteScratchFile(repo + ".mkpatch-state", "STATE-SECRET");
        WriteScratchFile(repo + ".mkpatch-staging/a.txt.bz2", "STAGING-SECRET");
        WriteScratchFile(repo + "folder.bz2/c.bz2", "BZh9-copy-of-c");
        WriteScratchFile(base + "outside/secret.bz2", "OUTSIDE-SECRET");
        FuzzCheck(::symlink("a.txt.bz2", (repo + "link-in.bz2").c_str()) == 0 &&
                      ::symlink("../outside/secret.bz2", (repo + "link-out.bz2").c_str()) == 0 &&
                      ::symlink("../outside", (repo + "out.bz2").c_str()) == 0,
                  "cannot make the links");
        RepoRoot opened;
        FuzzCheck(opened.Open(repo).ok(), "cannot open the repository");
        return opened;
    }();
    return root;
}
