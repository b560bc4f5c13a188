#include "platform/Process.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {
std::mutex hookLock;
ExitHook exitHook;
}  // namespace

void SetExitHook(ExitHook hook) {
    std::lock_guard guard(hookLock);
    exitHook = std::move(hook);
}

void ExitProcess(int code) {
    ExitHook hook;
    {
        std::lock_guard guard(hookLock);
        hook = exitHook;
    }
    if (hook) {
        hook(code);
    }
    std::fflush(nullptr);
    std::_Exit(code);
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<size_t>(n));
}

int CurrentProcessId() {
    return static_cast<int>(getpid());
}

unsigned LogicalProcessorCount() {
    static const unsigned count = [] {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        unsigned n =
            online > 0 ? static_cast<unsigned>(online) : std::thread::hardware_concurrency();
        return n == 0 ? 1u : n;
    }();
    return count;
}
