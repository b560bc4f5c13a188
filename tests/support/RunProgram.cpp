/*
 * Starts programs with posix_spawn, with stdin from /dev/null and stdout and stderr written to
 * files. SpawnCaptured only launches the child and returns at once. RunProgram builds on it: it
 * puts the capture files in a temporary folder, polls until the child ends or the time limit
 * passes, then reads both files back.
 */
#include "support/RunProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/TestSupport.h"

extern char** environ;

int SpawnCaptured(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment, const std::string& outPath,
                  const std::string& errPath, int& pid) {
    // The file actions run in the child before the program starts, so the test's own descriptors
    // stay as they are; both capture files are created or truncated with mode 0600.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);

    std::vector<std::string> argStore = {program};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argStore) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; *e; ++e) {
        envStore.emplace_back(*e);
    }
    envStore.insert(envStore.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& e : envStore) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t child = -1;
    // posix_spawn does no PATH search, so `program` must be a path; it returns an error number
    // rather than setting errno, and that number is passed back unchanged.
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    pid = spawned == 0 ? child : -1;
    return spawned;
}

ProgramResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, int timeoutSeconds) {
    // The capture folder lasts only until this call returns, so both files are read before then.
    TempDir capture;
    std::string outPath = capture.path() + "out", errPath = capture.path() + "err";
    ProgramResult result;
    int pid = -1;
    if (SpawnCaptured(program, args, environment, outPath, errPath, pid) != 0) {
        result.err = "cannot start " + program;
        return result;
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    // WNOHANG keeps waitpid from blocking, so the deadline is checked between tries every 5 ms.
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        // After SIGKILL the blocking waitpid reaps the child; the status then reports a signal, so
        // exitCode stays -1.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    }
    result.out = ReadFileOrEmpty(outPath);
    result.err = ReadFileOrEmpty(errPath);
    return result;
}
