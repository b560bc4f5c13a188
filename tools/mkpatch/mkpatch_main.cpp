// mkpatch: builds or updates an update repository from a game folder.
//
//   mkpatch GAME_DIR REPO_DIR [--rules FILE] [--self FILE] [--jobs N] [--keep-removed SECONDS]
//           [--sign KEYFILE [--expires DAYS] [--password-file FILE]] [--no-chunks] [--dry-run]
//   mkpatch keygen [--public-key FILE] [--secret-key FILE] [--unencrypted]
//                  [--password-file FILE] [--force]
//
// Shows a progress bar on stderr when it is a terminal and prints a summary on stdout; with
// --dry-run it lists what it would publish and changes nothing.
// Exit status: 0 when the repository was published, 1 when it was not (the errors name the
// files), 2 for bad arguments.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>

#include "mkpatch/RepositoryBuilder.h"
#include "mkpatch/SigningKeys.h"
#include "update/ManifestSignature.h"

namespace {

// These are the exit statuses listed in the usage text; 2 is used only for argument errors.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Decimal megabytes with one decimal place: 1,234,567 bytes prints "1.2 MB".
std::string Megabytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f MB", bytes / 1e6);
    return text;
}

// One line redrawn in place: [#####-----]  42%  1.2 GB of 3.0 GB  123/456 files  40.1 MB/s
class ProgressBar {
public:
    // The leading carriage return redraws over the previous line. The trailing spaces blank out
    // characters left over from a longer earlier line.
    void Draw(const BuildProgress& p) {
        using namespace std::chrono;
        // The speed is the average since the bar was constructed, not a recent rate.
        double seconds = duration<double>(steady_clock::now() - start_).count();
        // A zero total counts as complete, which avoids dividing by zero and draws a full bar.
        double fraction = p.bytesTotal ? double(p.bytesDone) / double(p.bytesTotal) : 1.0;
        const int width = 30;
        // The cast truncates: 42% of 30 is 12.6, giving 12 '#' and 18 '-'.
        int filled = static_cast<int>(fraction * width);
        std::string bar(static_cast<size_t>(filled), '#');
        bar.append(static_cast<size_t>(width - filled), '-');
        std::fprintf(stderr, "\r[%s] %3d%%  %s of %s  %zu/%zu files  %.1f MB/s  ", bar.c_str(),
                     static_cast<int>(fraction * 100), Megabytes(p.bytesDone).c_str(),
                     Megabytes(p.bytesTotal).c_str(), p.filesDone, p.filesTotal,
                     seconds > 0 ? p.bytesDone / 1e6 / seconds : 0.0);
        std::fflush(stderr);
        drawn_ = true;
    }
    // Ends the redrawn line so that later messages start on a fresh line. If nothing was drawn,
    // nothing is printed.
    void Finish() {
        if (drawn_) {
            std::fputs("\n", stderr);
        }
    }

private:
    // Set when the bar is constructed, so main creates it just before the build starts.
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool drawn_ = false;
};

// Receives the arguments with "keygen" as argv[0]. CLI11 then takes it as the program name and
// parses only the keygen options.
int Keygen(int argc, char** argv) {
    CLI::App app{
        "Makes a key pair for signed update lists, in minisign's file formats (the stock "
        "minisign tool reads and writes the same files).",
        "mkpatch keygen"};
    KeygenOptions options;
    app.add_option("--public-key,-p", options.publicKeyFile,
                   "Where the public key goes (default: manifest.pub)");
    app.add_option("--secret-key,-s", options.secretKeyFile,
                   "Where the secret key goes (default: manifest.key)");
    app.add_flag("--unencrypted,-W", options.unencrypted,
                 "Write the secret key without a password (anyone who can read it can sign)");
    app.add_option("--password-file", options.passwordFile,
                   "Read the password from the first line of this file instead of asking");
    app.add_flag("--force,-f", options.force, "Replace existing key files");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help as a parse error with exit code 0, which maps to success. Every
        // other parse error maps to the usage status.
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    // The scrypt limits are not options here, so KeygenCommand uses the defaults from
    // KeygenOptions.
    return KeygenCommand(options);
}

}  // namespace

int main(int argc, char** argv) {
    // keygen is a subcommand only as the very first argument. Anywhere else it would be parsed as
    // a positional folder.
    if (argc > 1 && std::string(argv[1]) == "keygen") {
        return Keygen(argc - 1, argv + 1);
    }
    CLI::App app{
        "Builds or updates an update repository (files.xml, one .bz2 per file and the "
        "chunk store) from a game folder."};
    app.set_version_flag("--version", std::string("mkpatch ") + KIT_VERSION);
    std::string gameDir, repoDir;
    BuildOptions options;
    app.add_option("GAME_DIR", gameDir, "The game folder to publish")->required();
    app.add_option("REPO_DIR", repoDir, "The repository folder to create or update")->required();
    app.add_option("--rules", options.rulesFile,
                   "Rules file marking files critical, once or excluded "
                   "(docs/repository-format.md)");
    app.add_option("--self", options.selfFile,
                   "The launcher executable, published as the self entry");
    app.add_option("--jobs", options.jobs,
                   "Compression threads (default: every logical processor)");
    app.add_option("--keep-removed", options.keepRemovedSeconds,
                   "Keep the copies of removed files for clients that hold an older manifest "
                   "until a run at least this many seconds later (default: 3600)")
        ->check(CLI::NonNegativeNumber);
    bool noChunks = false;
    app.add_flag("--no-chunks", noChunks,
                 "Publish no chunk store (launchers then fetch whole .bz2 copies); the store's "
                 "files stay as long as those of removed files");
    app.add_flag("--dry-run", options.dryRun,
                 "List what would be published (new, listed, removed) and change nothing");
    std::string signKeyFile, passwordFile;
    int expiresDays = 30;
    app.add_option("--sign", signKeyFile,
                   "Sign the manifest with this minisign secret key (mkpatch keygen or minisign "
                   "-G make one): every entry gets its SHA-256 and files.xml.minisig is "
                   "published with it");
    app.add_option("--expires", expiresDays,
                   "Days until the signed manifest expires; launchers with the key refuse it "
                   "afterwards, so publish again before then (default: 30)")
        ->check(CLI::Range(1, 3650));
    app.add_option("--password-file", passwordFile,
                   "Read the secret key's password from the first line of this file instead "
                   "of asking");
    app.footer(
        "mkpatch keygen --help shows how to make a key pair for signed manifests.\n"
        "Exit status: 0 published, 1 not published (the errors say why), 2 bad arguments.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    // The key is loaded, and its password asked for, before the build starts. A wrong password
    // therefore fails before any compression work.
    if (!signKeyFile.empty()) {
        MinisignSecretKey secret;
        if (Status status = LoadSigningKey(signKeyFile, passwordFile, secret); !status.ok()) {
            std::fprintf(stderr, "mkpatch: --sign: %s\nmkpatch: nothing was published\n",
                         status.ToString().c_str());
            return kExitFailed;
        }
        options.signingKey = secret;
        // Days are converted to seconds in 64 bits: the default of 30 days gives 2,592,000
        // seconds.
        options.expiresSeconds = int64_t(expiresDays) * 86400;
    } else if (app.count("--expires") > 0 || !passwordFile.empty()) {
        // count("--expires") is used because the default of 30 cannot show whether the option was
        // given. Both options only make sense together with a key.
        std::fprintf(stderr, "mkpatch: --expires and --password-file go with --sign\n");
        return kExitUsage;
    }
    // --no-chunks is a flag, so it is inverted into BuildOptions.chunks.
    options.chunks = !noChunks;

    ProgressBar bar;
    BuildProgressCallback progress;
    // Progress is drawn only when stderr is a terminal. Otherwise the callback stays empty, and
    // redirected logs get no carriage-return lines.
    if (::isatty(STDERR_FILENO)) {
        progress = [&bar](const BuildProgress& p) { bar.Draw(p); };
    }
    BuildResult result = BuildRepository(gameDir, repoDir, options, progress);
    // Called on every path after the build, so the warnings and errors below start on their own
    // line.
    bar.Finish();
    // Warnings are shown whether or not the build succeeded.
    for (const std::string& warning : result.warnings) {
        std::fprintf(stderr, "mkpatch: warning: %s\n", warning.c_str());
    }
    if (!result.ok) {
        for (const std::string& error : result.errors) {
            std::fprintf(stderr, "mkpatch: %s\n", error.c_str());
        }
        std::fprintf(stderr, "mkpatch: nothing was published; %s is unchanged\n", repoDir.c_str());
        return kExitFailed;
    }
    // A dry run ends here with the planned lines and skips the summary.
    if (options.dryRun) {
        for (const std::string& line : result.planned) {
            std::printf("%s\n", line.c_str());
        }
        std::printf("dry run: nothing was written\n");
        return kExitOk;
    }
    const BuildSummary& s = result.summary;
    std::printf("files:     %zu (%zu new, %zu changed, %zu unchanged, %zu removed)\n", s.files,
                s.added, s.changed, s.kept, s.removed);
    if (s.deleted > 0) {
        std::printf("deleted:   %zu copies of files removed earlier\n", s.deleted);
    }
    std::printf("bytes in:  %llu (%s)\n", static_cast<unsigned long long>(s.bytesIn),
                Megabytes(s.bytesIn).c_str());
    std::printf("bytes out: %llu (%s)\n", static_cast<unsigned long long>(s.bytesOut),
                Megabytes(s.bytesOut).c_str());
    std::printf("compressed this run: %s%s\n", Megabytes(s.bytesCompressed).c_str(),
                s.selfUpdated ? " (and the launcher)" : "");
    // A serial of zero means the manifest was not signed.
    if (s.serial != 0) {
        std::printf("signed:    serial %llu, expires %s\n",
                    static_cast<unsigned long long>(s.serial), UtcText(s.expires).c_str());
    }
    // An empty index name means no chunk store was published this run.
    if (!s.chunkIndex.empty()) {
        std::printf("chunks:    %zu new (%s), index %s\n", s.chunksNew,
                    Megabytes(s.chunkBytesNew).c_str(), s.chunkIndex.c_str());
    }
    if (s.chunksDeleted > 0) {
        std::printf("deleted:   %zu chunk store files no kept index names\n", s.chunksDeleted);
    }
    return kExitOk;
}
