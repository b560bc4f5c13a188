#pragma once
// Process-level operations: ending the process, the running executable's own path.

#include <functional>
#include <string>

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
