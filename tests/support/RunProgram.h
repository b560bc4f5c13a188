#pragma once
// Runs a program as a user would and captures what it printed.

#include <string>
#include <vector>

struct ProgramResult {
    int exitCode = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs `program` with `args`, stdin from /dev/null, and waits (at most `timeoutSeconds`, then
// kills it). Extra environment entries ("NAME=value") are added to the test's own.
ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {},
                         int timeoutSeconds = 120);
