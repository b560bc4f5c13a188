/*
 * Runs the repository servers for end-to-end tests as real child processes. BackgroundProgram
 * wraps one spawned child and keeps its output in two files in its own temporary folder.
 * PatchServerProcess starts one such program and reads its address from the first line it prints.
 * NginxPhpProcess writes php-fpm and nginx configurations into a work folder, starts php-fpm first
 * and nginx second, and then waits for the FastCGI socket and the TCP port before it reports
 * success. The free functions handle ports and look up installed programs.
 */
#include "support/ServerProcess.h"

#include "support/RunProgram.h"

#include "platform/FileIo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace {

// The next search resumes after the inserted text, so a `to` that contains `from` is not replaced
// again. For example, "a" to "aa" in "xa" gives "xaa" and stops.
void Replace(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

// Stop(5) sends SIGTERM, waits up to five seconds, then sends SIGKILL, so a program that was never
// stopped by hand still ends with its owner.
BackgroundProgram::~BackgroundProgram() {
    Stop(5);
}

bool BackgroundProgram::Start(const std::string& program, const std::vector<std::string>& args,
                              std::string& error) {
    std::string out = capture_.path() + "out", err = capture_.path() + "err";
    int child = -1;
    // An empty environment list means the child gets exactly the test's own environment.
    int spawned = SpawnCaptured(program, args, {}, out, err, child);
    pid_ = child;
    if (spawned != 0) {
        pid_ = -1;
        error = "cannot start " + program + ": " + std::strerror(spawned);
        return false;
    }
    return true;
}

// The child is reaped here. When waitpid reports it ended, its exit code, or -1 if a signal ended
// it, is kept in status_, and pid_ drops to -1 so later calls return false at once. Any other
// waitpid result counts as still running.
bool BackgroundProgram::Running() {
    if (pid_ < 0) {
        return false;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
    }
    return true;
}

void BackgroundProgram::Signal(int signal) {
    if (Running()) {
        ::kill(pid_, signal);
    }
}

std::string BackgroundProgram::WaitForFirstLine(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // The whole stdout file is read again on each pass. The output is checked before Running,
        // so a line written just before the program exits is still returned. Returns empty if no
        // newline arrives.
        std::string out = ReadFileOrEmpty(capture_.path() + "out");
        if (size_t end = out.find('\n'); end != std::string::npos) {
            return out.substr(0, end);
        }
        if (!Running()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return {};
}

int BackgroundProgram::Stop(int graceSeconds) {
    // If the program already ended, this returns the status saved when it was reaped. If it was
    // never started, that is -1.
    if (!Running()) {
        return status_;
    }
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(graceSeconds);
    while (Running()) {
        // On timeout the child is killed and reaped at once, and the result is -1 even though the
        // program did not exit on its own.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            status_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

// stdout comes first, then stderr, so the two are not interleaved by time.
std::string BackgroundProgram::Output() const {
    return ReadFileOrEmpty(capture_.path() + "out") + ReadFileOrEmpty(capture_.path() + "err");
}

int FreeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address has port 0, so bind lets the kernel choose a free port, which getsockname
    // then reads back. The socket is closed before returning, so the port is only likely to be
    // free; 0 means it could not be found.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

bool WaitForPort(int port, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        // A new socket is used for each attempt, because a failed connect leaves a socket that
        // cannot be reused.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(fd);
        if (connected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string FindProgram(const std::vector<std::string>& candidates) {
    for (const std::string& path : candidates) {
        if (::access(path.c_str(), X_OK) == 0) {
            return path;
        }
    }
    return {};
}

namespace {

class PatchServerProcess : public RepoServerProcess {
public:
    explicit PatchServerProcess(std::string program) : program_(std::move(program)) {}

    bool Start(const std::string& root, std::string& error) override {
        // Port 0 lets patchserver choose its own port; the address it prints is the only way to
        // learn which one.
        if (!process_.Start(program_, {"--root", root, "--listen", "127.0.0.1:0"}, error)) {
            return false;
        }
        // "patchserver: serving ROOT at http://127.0.0.1:PORT/"
        std::string line = process_.WaitForFirstLine(30);
        size_t at = line.rfind("http://");
        if (at == std::string::npos) {
            error = "patchserver did not start: " + process_.Output();
            return false;
        }
        base_ = line.substr(at);
        return true;
    }
    std::string BaseAddress() const override { return base_; }
    std::string Logs() const override { return process_.Output(); }

private:
    std::string program_;
    BackgroundProgram process_;
    std::string base_;
};

class NginxPhpProcess : public RepoServerProcess {
public:
    NginxPhpProcess(std::string siteTemplate, std::string script, const TlsFiles* tls)
        : siteTemplate_(std::move(siteTemplate)), script_(std::move(script)) {
        if (tls) {
            tls_ = *tls;
        }
    }

    // nginx is stopped before php-fpm, so nginx does not pass requests to a FastCGI socket that is
    // already gone.
    ~NginxPhpProcess() override {
        nginx_.Stop();
        fpm_.Stop();
    }

    bool Start(const std::string& root, std::string& error) override {
        std::string nginx = FindProgram({"/usr/sbin/nginx", "/usr/bin/nginx"});
        std::string fpm = FindProgram({"/usr/sbin/php-fpm8.2", "/usr/sbin/php-fpm",
                                       "/usr/bin/php-fpm8.2", "/usr/bin/php-fpm"});
        if (nginx.empty() || fpm.empty()) {
            error = "nginx or php-fpm is not installed (scripts/setup-deps installs them)";
            return false;
        }
        const std::string dir = work_.path();
        // Running as root needs extra settings: a "user root root" line in nginx, and user/group
        // lines plus the -R flag in php-fpm, without which php-fpm refuses to run as root.
        const bool root_user = ::geteuid() == 0;
        const std::string socket = dir + "php-fpm.sock";

        std::string fpmConf =
            "[global]\n"
            "pid = " +
            dir +
            "php-fpm.pid\n"
            "error_log = " +
            dir +
            "php-fpm.log\n"
            "daemonize = no\n"
            "[repo]\n"
            "listen = " +
            socket +
            "\n"
            "pm = static\n"
            "pm.max_children = 8\n"
            "catch_workers_output = yes\n"
            "php_admin_value[error_log] = " +
            dir +
            "php-errors.log\n"
            "php_admin_flag[log_errors] = on\n"
            // As shared hosting sets it: the script may open files only below the repository
            // and its own folder.
            "php_admin_value[open_basedir] = " +
            root + ":" + FolderOf(script_) + "\n";
        if (root_user) {
            fpmConf += "user = root\ngroup = root\n";
        }
        work_.Write("php-fpm.conf", fpmConf);
        // The system's php.ini stays in force: it loads the bz2 extension download.php needs.
        std::vector<std::string> fpmArgs = {"-F", "-y", dir + "php-fpm.conf", "-p", dir};
        if (root_user) {
            fpmArgs.insert(fpmArgs.begin(), "-R");
        }
        if (!fpm_.Start(fpm, fpmArgs, error)) {
            return false;
        }

        // The port is chosen before nginx starts, so it was free only at that moment.
        port_ = FreeLoopbackPort();
        std::string site = ReadFileOrEmpty(siteTemplate_);
        if (site.empty()) {
            error = "cannot read " + siteTemplate_;
            return false;
        }
        // The template is adapted by plain text replacement, so each marker must appear in the
        // site file exactly as written. Any marker that is absent is silently left unchanged.
        Replace(site, "listen 80;",
                "listen 127.0.0.1:" + std::to_string(port_) + (tls_ ? " ssl;" : ";"));
        if (tls_) {
            // This runs before the root path is rewritten, because it matches the line that still
            // contains /srv/game-repo. The inserted root line is rewritten by the next
            // replacement.
            Replace(site, "    root /srv/game-repo;",
                    "    root /srv/game-repo;\n    ssl_certificate " + tls_->certificate +
                        ";\n    ssl_certificate_key " + tls_->key + ";");
        }
        Replace(site, "/srv/game-repo", root);
        Replace(site, "/usr/share/launcher-kit/download.php", script_);
        Replace(site, "unix:/run/php/php8.2-fpm.sock", "unix:" + socket);
        Replace(site, "server_name updates.example.org;", "server_name localhost;");
        // A relative include is looked up beside the configuration, which is ours here.
        Replace(site, "include fastcgi_params;", "include /etc/nginx/fastcgi_params;");
        // Every pid, log and temporary path points into the work folder, so nothing is written to
        // system locations and several instances can run side by side.
        std::string conf = (root_user ? "user root root;\n" : "") +
                           std::string(
                               "worker_processes 2;\n"
                               "pid ") +
                           dir +
                           "nginx.pid;\n"
                           "error_log " +
                           dir +
                           "nginx-error.log;\n"
                           "events { worker_connections 256; }\n"
                           "http {\n"
                           "  access_log " +
                           dir +
                           "access.log;\n"
                           "  client_body_temp_path " +
                           dir +
                           "body;\n"
                           "  fastcgi_temp_path " +
                           dir +
                           "fastcgi;\n"
                           "  proxy_temp_path " +
                           dir +
                           "proxy;\n"
                           "  scgi_temp_path " +
                           dir +
                           "scgi;\n"
                           "  uwsgi_temp_path " +
                           dir + "uwsgi;\n" + site + "}\n";
        work_.Write("nginx.conf", conf);
        if (!nginx_.Start(nginx,
                          {"-p", dir, "-c", dir + "nginx.conf", "-e", dir + "nginx-error.log", "-g",
                           "daemon off;"},
                          error)) {
            return false;
        }
        // A single 30-second deadline covers both waits. The first ends early if php-fpm exits,
        // and the second if nginx exits.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!PathExists(socket) && std::chrono::steady_clock::now() < deadline &&
               fpm_.Running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Each WaitForPort call tries for up to one second, so this loop needs no sleep of its
        // own.
        while (nginx_.Running() && !WaitForPort(port_, 1) &&
               std::chrono::steady_clock::now() < deadline) {
        }
        // The final check is repeated, since either wait may have ended because its deadline
        // passed or a process exited, not because it succeeded.
        if (!PathExists(socket) || !nginx_.Running() || !WaitForPort(port_, 1)) {
            error = "nginx/php-fpm did not start:\n" + Logs();
            return false;
        }
        return true;
    }

    std::string BaseAddress() const override {
        // With TLS the address uses localhost, the name the site's server_name is rewritten to.
        return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + "/";
    }

    std::string Logs() const override {
        return fpm_.Output() + nginx_.Output() + work_.Read("php-fpm.log") +
               work_.Read("php-errors.log") + work_.Read("nginx-error.log");
    }

private:
    static bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    std::string siteTemplate_, script_;
    std::optional<TlsFiles> tls_;
    // The work folder is declared before both programs, so it is destroyed after them and their
    // configuration and socket stay in place while they stop.
    TempDir work_;
    BackgroundProgram fpm_, nginx_;
    int port_ = 0;
};

}  // namespace

std::unique_ptr<RepoServerProcess> MakePatchServerProcess(const std::string& patchserver) {
    return std::make_unique<PatchServerProcess>(patchserver);
}

std::unique_ptr<RepoServerProcess> MakeNginxPhpProcess(const std::string& siteTemplate,
                                                       const std::string& downloadScript,
                                                       const TlsFiles* tls) {
    return std::make_unique<NginxPhpProcess>(siteTemplate, downloadScript, tls);
}
