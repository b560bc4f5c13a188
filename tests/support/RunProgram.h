#pragma once
// Runs a program as a user would and captures what it printed.

#include <string>
#include <vector>

struct ProgramResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Starts `program` with `args`, stdin from /dev/null and stdout/stderr into the files `outPath`
// and `errPath`, without waiting. Extra environment entries ("NAME=value") are added to the
// test's own, each replacing the test's entry of that name. Returns 0 with the child in `pid`, or
// the error number.
int SpawnCaptured(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment, const std::string& outPath,
                  const std::string& errPath, int& pid);

// Runs `program` with `args`, stdin from /dev/null, and waits (at most `timeoutSeconds`, then
// kills it). Extra environment entries ("NAME=value") are added to the test's own, each replacing
// the test's entry of that name.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {},
                         int timeoutSeconds = 120);
