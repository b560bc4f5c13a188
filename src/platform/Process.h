#pragma once
// Process-level operations: ending the process, the running executable's own path, starting
// other programs, the tick count and the system's random source.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Ends the process with `code`. Runs the installed exit hook first; without one (or when the
// hook returns) flushes stdio and leaves with _Exit, without running destructors or
// stopping other threads, as an immediate end must.
[[noreturn]] void ExitProcess(int code);

// Replaces the exit hook (empty restores the default). Front ends use it to finish their
// output or to map the code; tests throw from it to observe the end without leaving.
using ExitHook = std::function<void(int code)>;
void SetExitHook(ExitHook hook);

// Full path of the running executable (symbolic links resolved).
std::string ExecutablePath();

// The process id in decimal.
int CurrentProcessId();

// The number of logical processors, at least 1, taken once.
unsigned LogicalProcessorCount();

// Milliseconds since the system started (CLOCK_BOOTTIME, which counts suspended time too) as
// 32 bits: it wraps after about 49.7 days, as a tick count does.
uint32_t TickCount();

// A number drawn uniformly from 0 to bound - 1 from the system's random source (getrandom).
// `bound` must be at least 1. A random source that fails is a fatal assertion.
uint32_t SystemRandom(uint32_t bound);

// How SpawnDetached sets the new process up.
struct SpawnOptions {
    // The folder it starts in; empty: the caller's current folder.
    std::string workingFolder;
    // Standard input, output and error on /dev/null instead of the caller's.
    bool quiet = false;
    // A thread of the caller's waits for the program's end, so that a caller that goes on
    // running keeps no finished child behind. Without it the caller is expected to end soon.
    bool reap = false;
};

// Starts `program` (a path, not searched on PATH) with the arguments `argv` (argv[0] first) and
// the caller's environment, in a session of its own, so that it has no controlling terminal
// and outlives the caller. No descriptor but standard input, output and error is inherited,
// and signal handling starts from the defaults. Does not wait for it. Returns 0 or the error
// number (also for a program that cannot be executed).
int SpawnDetached(const std::string& program, const std::vector<std::string>& argv,
                  const SpawnOptions& options = {});

// The first executable file named `name` in the folders of PATH, or empty. A name holding "/"
// is returned as it is when it is an executable file.
std::string FindOnPath(const std::string& name);
