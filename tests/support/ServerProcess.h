#pragma once
// Servers started as separate processes for end-to-end tests: a program kept running in the
// background with its output captured, and the two repository servers built on it
// (patchserver, and nginx with php-fpm running server/download.php). Every server listens on
// loopback only and is stopped by the destructor.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

// A program running in the background; stdout and stderr go to files.
class BackgroundProgram {
public:
    BackgroundProgram() = default;
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    // Starts `program`; false with `error` when it cannot be started.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               std::string& error);
    // Waits until stdout holds a complete first line, the program ends or `seconds` pass.
    std::string WaitForFirstLine(int seconds);
    bool Running();
    // Sends `signal` to the program while it runs.
    void Signal(int signal);
    // SIGTERM, then SIGKILL after `graceSeconds`. Returns the exit status (-1: killed).
    int Stop(int graceSeconds = 10);

    std::string Output() const;         // stdout and stderr so far
    pid_t Pid() const { return pid_; }  // -1 once it has ended

private:
    TempDir capture_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// A loopback port that was free a moment ago.
int FreeLoopbackPort();
// True once something accepts TCP connections on 127.0.0.1:port (waits up to `seconds`).
bool WaitForPort(int port, int seconds);
// The first of `candidates` that exists and is executable, or empty.
std::string FindProgram(const std::vector<std::string>& candidates);

// A repository server under test.
class RepoServerProcess {
public:
    virtual ~RepoServerProcess() = default;
    // Starts serving `root`; false with `error` (which names what is missing) otherwise.
    virtual bool Start(const std::string& root, std::string& error) = 0;
    // "http://127.0.0.1:<port>/".
    virtual std::string BaseAddress() const = 0;
    // What the server wrote to its logs, for failure messages.
    virtual std::string Logs() const = 0;
};

// `patchserver --root ROOT --listen 127.0.0.1:0`.
std::unique_ptr<RepoServerProcess> MakePatchServerProcess(const std::string& patchserver);

// A certificate and its key (PEM files) for a server that speaks https.
struct TlsFiles {
    std::string certificate;
    std::string key;
};

// nginx serving ROOT's files and `downloadScript` through php-fpm, with the site
// configuration `siteTemplate` (server/nginx-site.conf) adapted to temporary paths. With
// `tls`, it speaks https only and its base address is "https://localhost:<port>/".
std::unique_ptr<RepoServerProcess> MakeNginxPhpProcess(const std::string& siteTemplate,
                                                       const std::string& downloadScript,
                                                       const TlsFiles* tls = nullptr);
