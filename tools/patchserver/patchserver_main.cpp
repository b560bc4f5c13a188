// patchserver: serves an update repository (files.xml, the .bz2 copies) and the batch
// endpoint download.php until SIGINT or SIGTERM.
//
//   patchserver --root REPO_DIR [--listen 127.0.0.1:8080] [--threads N] [--max-age SECONDS]
//               [--max-connections N] [--keep-alive SECONDS] [--header-timeout SECONDS]
//               [--io-timeout SECONDS] [--log FILE | --quiet]
//
// Prints "patchserver: serving ROOT at http://HOST:PORT/" on stdout once it listens, then one
// line per request in the Combined Log Format on stderr, or appended to FILE (reopened on
// SIGHUP, for log rotation). Exit status: 0 after a clean stop, 1 when it cannot serve,
// 2 for bad arguments.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "patchserver/RepoServer.h"
#include "platform/FileIo.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// "host:port", "[v6]:port" or ":port" (all addresses).
bool ParseListen(const std::string& text, std::string& host, int& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        return false;
    }
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        host = "0.0.0.0";
    }
    std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(digits);
    return port <= 65535;
}

// Every open connection takes a descriptor: the soft limit (often 1024) goes up to the hard
// one, which the administrator sets (LimitNOFILE in the service file).
void RaiseDescriptorLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves an update repository and its batch endpoint download.php."};
    app.set_version_flag("--version", std::string("patchserver ") + KIT_VERSION);
    std::string root;
    std::string listen = "127.0.0.1:8080";
    const RepoServer::Options defaults;
    size_t threads = defaults.threads;
    int maxAge = defaults.maxAgeSeconds;
    size_t maxConnections = defaults.maxConnections;
    int keepAlive = defaults.keepAliveSeconds;
    int headerTimeout = defaults.headerTimeoutSeconds;
    int ioTimeout = defaults.ioTimeoutSeconds;
    bool quiet = false;
    std::string logPath;
    app.add_option("--root", root, "The repository folder (what mkpatch wrote)")->required();
    app.add_option("--listen", listen, "Address and port; port 0 picks a free one")
        ->capture_default_str();
    app.add_option("--threads", threads,
                   "Worker threads that unpack batch requests (0: one per processor); "
                   "connections are served by event loops and hold no thread")
        ->capture_default_str();
    app.add_option("--max-connections", maxConnections,
                   "Open connections at most; more are closed at once (also bounded by the "
                   "descriptor limit)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--keep-alive", keepAlive,
                   "Seconds an idle kept-alive connection stays open between requests")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--header-timeout", headerTimeout,
                   "Seconds a client has to send a whole request head (line and fields)")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--io-timeout", ioTimeout,
                   "Seconds a request body or an answer may make no progress before the "
                   "connection is dropped")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--max-age", maxAge,
                   "Seconds caches may keep a file other than files.xml without asking again "
                   "(0: ask each time)")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    CLI::Option* quietOption = app.add_flag("--quiet", quiet, "Do not log requests");
    app.add_option("--log", logPath,
                   "Append the request log to FILE instead of stderr (reopened on SIGHUP)")
        ->excludes(quietOption);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    RepoServer::Options options;
    options.root = root;
    options.threads = threads;
    options.maxAgeSeconds = maxAge;
    options.maxConnections = maxConnections;
    options.keepAliveSeconds = keepAlive;
    options.headerTimeoutSeconds = headerTimeout;
    options.ioTimeoutSeconds = ioTimeout;
    if (!ParseListen(listen, options.host, options.port)) {
        std::fprintf(stderr, "patchserver: --listen wants HOST:PORT, not \"%s\"\n", listen.c_str());
        return kExitUsage;
    }
    // The request log's descriptor; a reopened log file takes the same number (dup2), so
    // workers writing at that moment write to the old file or the new one.
    int logFd = STDERR_FILENO;
    auto openLog = [&logPath](int& fd) {
        fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (fd < 0) {
            std::fprintf(stderr, "patchserver: %s\n",
                         Status::FromErrno(errno, logPath).ToString().c_str());
        }
        return fd >= 0;
    };
    if (!logPath.empty() && !openLog(logFd)) {
        return kExitFailed;
    }
    if (!quiet) {
        options.log = [logFd](const std::string& line) {
            std::string text = line + "\n";
            // One write per line keeps lines from different workers whole.
            ssize_t ignored = ::write(logFd, text.data(), text.size());
            (void)ignored;
        };
    }

    // The server's threads inherit this mask, so the signals reach only the sigwait below.
    sigset_t waitedSignals;
    sigemptyset(&waitedSignals);
    sigaddset(&waitedSignals, SIGINT);
    sigaddset(&waitedSignals, SIGTERM);
    if (!logPath.empty()) {
        sigaddset(&waitedSignals, SIGHUP);
    }
    pthread_sigmask(SIG_BLOCK, &waitedSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    RaiseDescriptorLimit();
    RepoServer server(options);
    if (Status status = server.Start(); !status.ok()) {
        std::fprintf(stderr, "patchserver: %s\n", status.ToString().c_str());
        return kExitFailed;
    }
    std::string shownHost =
        options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host;
    std::printf("patchserver: serving %s at http://%s:%d/\n", root.c_str(), shownHost.c_str(),
                server.Port());
    std::fflush(stdout);
    if (!PathExists(JoinPath(root, "files.xml"))) {
        std::fprintf(stderr,
                     "patchserver: warning: %s has no files.xml: launchers whose base address "
                     "is this root get 404 until mkpatch publishes into it\n",
                     root.c_str());
    }

    int signal = 0;
    for (;;) {
        sigwait(&waitedSignals, &signal);
        if (signal != SIGHUP) {
            break;
        }
        int fresh = -1;
        if (openLog(fresh)) {
            ::dup3(fresh, logFd, O_CLOEXEC);
            ::close(fresh);
        }
    }
    std::fprintf(stderr, "patchserver: stopping (signal %d)\n", signal);
    server.Stop();
    return kExitOk;
}
