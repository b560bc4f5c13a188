/*
 * Wraps the POSIX and Linux process services the program needs: exiting through an optional hook,
 * the executable's path, the process id, the processor count, a boot-relative millisecond tick,
 * uniform random numbers from getrandom, detached spawning with posix_spawn, and a PATH search.
 * The exit hook is the only state the functions share, and a mutex guards it. ExitProcess copies
 * the hook out under the lock and calls it after the lock is released, so a hook may itself call
 * SetExitHook without deadlocking.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "platform/Assert.h"

extern char** environ;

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
    // std::_Exit runs no atexit handlers and no static destructors, so buffered stdio output would
    // be lost without this fflush(nullptr), which flushes every open output stream.
    std::fflush(nullptr);
    std::_Exit(code);
}

std::string ExecutablePath() {
    char buffer[PATH_MAX];
    // readlink does not append a terminator. Its return value is used as the length, and a failure
    // or an empty result gives an empty string.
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
    // Computed once, on the first call. It falls back to hardware_concurrency when sysconf fails,
    // and to 1 when that reports 0, so callers never see zero.
    static const unsigned count = [] {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        unsigned n =
            online > 0 ? static_cast<unsigned>(online) : std::thread::hardware_concurrency();
        return n == 0 ? 1u : n;
    }();
    return count;
}

uint32_t TickCount() {
    timespec now{};
    // CLOCK_BOOTTIME keeps counting while the system is suspended, unlike CLOCK_MONOTONIC.
    clock_gettime(CLOCK_BOOTTIME, &now);
    const uint64_t ms = uint64_t(now.tv_sec) * 1000u + uint64_t(now.tv_nsec) / 1000000u;
    // Truncating to 32 bits makes the tick wrap every 2^32 ms, about 49.7 days, so intervals are
    // only meaningful as unsigned differences.
    return static_cast<uint32_t>(ms);
}

uint32_t SystemRandom(uint32_t bound) {
    KIT_ASSERT(bound >= 1);
    // Values at or above the largest multiple of `bound` are drawn again, so that every
    // result is equally likely.
    const uint32_t limit = UINT32_MAX - (UINT32_MAX % bound + 1) % bound;
    // (UINT32_MAX % bound + 1) % bound is 2^32 mod bound, computed without 64-bit arithmetic. For
    // bound 3 it is 1, so limit is UINT32_MAX - 1 and the 4294967295 accepted values split evenly
    // over the three residues. For bound 1 or a power of two it is 0, and every value is accepted.
    for (;;) {
        uint32_t value = 0;
        size_t have = 0;
        while (have < sizeof(value)) {
            // getrandom may return fewer bytes than asked for, so the loop fills the rest. A
            // signal interruption is retried, and any other failure stops at the assertion.
            ssize_t n = getrandom(reinterpret_cast<char*>(&value) + have, sizeof(value) - have, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            KIT_ASSERT_TEXT(n > 0, "getrandom(&value, sizeof(value), 0) > 0");
            have += static_cast<size_t>(n);
        }
        if (value <= limit) {
            return value % bound;
        }
    }
}

// Returns 0 on success or an errno-style code. step keeps only the first failing result, so the
// later setup calls still run, the first fault is the one reported, and both spawn objects are
// always destroyed.
int SpawnDetached(const std::string& program, const std::vector<std::string>& argv,
                  const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (int error = posix_spawn_file_actions_init(&actions); error != 0) {
        return error;
    }
    if (int error = posix_spawnattr_init(&attributes); error != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    int error = 0;
    auto step = [&error](int result) {
        if (error == 0) {
            error = result;
        }
    };
    if (options.quiet) {
        // With quiet, the child's descriptors 0, 1 and 2 are reopened on /dev/null.
        step(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
        step(posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
        step(posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
    }
    // Closes every descriptor numbered 3 and up in the child, so the parent's open files are not
    // inherited.
    step(posix_spawn_file_actions_addclosefrom_np(&actions, 3));
    if (!options.workingFolder.empty()) {
        step(posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str()));
    }
    // Handlers are reset by the exec anyway; ignored signals and the blocked set are not.
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    // An empty mask unblocks every signal in the child, and a full default set resets every
    // signal's disposition to its default.
    step(posix_spawnattr_setsigmask(&attributes, &none));
    step(posix_spawnattr_setsigdefault(&attributes, &defaults));
    // SETSID starts the child in a new session, outside the parent's process group and controlling
    // terminal, so signals sent to that group do not reach it.
    step(posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    if (error == 0) {
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            // posix_spawn takes char* const[] and does not modify the strings. The pointers stay
            // valid because argv outlives the call.
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn does not search PATH, so program must be a path (FindOnPath can supply one).
        // The child gets the parent's environment.
        error = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
        if (error == 0 && options.reap) {
            // With reap set, a detached thread waits for the child so that it does not remain a
            // zombie after it exits.
            std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
        }
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// A name containing '/' is checked as given. Otherwise each PATH entry is tried in order, and the
// first regular, executable file wins. With PATH "/a::/b" the candidates are "/a/name", "./name"
// and "/b/name", because an empty entry means the current folder.
std::string FindOnPath(const std::string& name) {
    auto executable = [](const std::string& path) {
        struct stat st;
        // stat follows symbolic links and S_ISREG excludes directories; access then checks execute
        // permission for the real user.
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
               ::access(path.c_str(), X_OK) == 0;
    };
    if (name.empty()) {
        return {};
    }
    if (name.find('/') != std::string::npos) {
        return executable(name) ? name : std::string();
    }
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // Using <= lets a trailing colon produce a final empty entry. For "/a:" the second pass has
    // start 3, equal to the size, and tries "./name".
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) {
            end = folders.size();
        }
        std::string folder = folders.substr(start, end - start);
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + name;
        if (executable(candidate)) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}
