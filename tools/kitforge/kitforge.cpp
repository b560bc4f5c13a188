// kitforge: brands a built launcher (or launcher-cli) for one game server.
//
//   kitforge show EXE
//   kitforge set EXE [--base-address URL] [--game-path PATH] [--shortcut-name NAME]
//                    [--no-shortcut 0|1] [--spare-flag 0|1] [--reserved TEXT]
//                    [--news-url URL] [--forum-url URL] [--facebook-url URL]
//                    [--website-url URL] [--shop-url URL] [--discord-url URL]
//                    [--news-rect X,Y,W,H] [--manifest-key KEY]
//   kitforge pack EXE [--replace] [--force] (ID=FILE.png ... | DIR)
//   kitforge strip encode FRAME0.png FRAME1.png ... -o STRIP.png
//   kitforge strip decode STRIP.png --frames N -o DIR
//
// Exit status: 0 done, 1 failed (the reason on stderr), 2 bad arguments.

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "kitforge/Commands.h"
#include "platform/FileIo.h"

namespace {

// Each subcommand binds its options to local variables. After parsing, exactly one command
// function runs with them and its exit status is returned.
int Run(int argc, char** argv) {
    CLI::App app{
        "Brands a launcher: its settings record and image pack; also encodes and "
        "decodes animation strips."};
    app.require_subcommand(1);
    // The version text comes from the KIT_VERSION macro.
    app.set_version_flag("--version", std::string("kitforge ") + KIT_VERSION);

    std::string showExe;
    CLI::App* show = app.add_subcommand(
        "show", "Print the resources, the settings record and the image pack's index");
    show->add_option("EXE", showExe, "The launcher executable")->required();

    // The set options stay empty when they are left out. SetCommand reads an empty option as "keep
    // the record's value".
    SetOptions set;
    CLI::App* setCmd = app.add_subcommand(
        "set",
        "Write the settings record; fields not given keep their value (a new record "
        "needs --base-address and --game-path)");
    setCmd->add_option("EXE", set.exe, "The launcher executable")->required();
    setCmd->add_option("--base-address", set.baseAddress,
                       "Address of the update repository, ending with \"/\"");
    setCmd->add_option("--game-path", set.gamePath,
                       "Game executable relative to the launcher's folder (system\\game.bin)");
    setCmd->add_option("--shortcut-name", set.shortcutName,
                       "Name of the desktop shortcut (empty: none)");
    // The parser rejects any value other than "0" or "1", so SetCommand only has to test for "0".
    setCmd->add_option("--no-shortcut", set.noShortcut, "1: write no desktop shortcut")
        ->check(CLI::IsMember({"0", "1"}));
    setCmd->add_option("--spare-flag", set.spareFlag, "The spare switch (unused)")
        ->check(CLI::IsMember({"0", "1"}));
    setCmd->add_option("--reserved", set.reserved, "The reserved text (unused)");
    const char* const linkNames[6] = {"--news-url",    "--forum-url", "--facebook-url",
                                      "--website-url", "--shop-url",  "--discord-url"};
    const char* const linkHelp[6] = {
        "Address shown in the news view",       "Address of the forum button",
        "Address of the Facebook button",       "Address of the website button",
        "Address of the shop (account) button", "Address of the Discord button"};
    // The link options follow the same index order as settings' link fields in SetCommand, so
    // set.links[i] belongs to the same field there.
    for (int i = 0; i < 6; ++i) {
        setCmd->add_option(linkNames[i], set.links[i], linkHelp[i]);
    }
    setCmd->add_option("--news-rect", set.newsRect,
                       "Rectangle of the news view in the window, X,Y,W,H (empty: the news "
                       "panel's own, 772,8,752,21)");
    setCmd->add_option("--manifest-key", set.manifestKey,
                       "Minisign public key (its base64 line, or a public key file) that update "
                       "lists must be signed with; empty: take them unsigned");

    PackOptions packOptions;
    CLI::App* pack = app.add_subcommand(
        "pack",
        "Write the image pack from PNG files given as ID=FILE.png, or from a folder of "
        "files named <id>.png; they replace images of the same id in the launcher's pack");
    pack->add_option("EXE", packOptions.exe, "The launcher executable")->required();
    // IMAGES gathers every remaining argument. PackCommand decides between folder mode and ID=FILE
    // mode.
    pack->add_option("IMAGES", packOptions.items, "ID=FILE.png ... or one folder")->required();
    pack->add_flag("--replace", packOptions.replace,
                   "Write a new pack of just these images instead of merging");
    pack->add_flag("--force", packOptions.force,
                   "Write a pack the launcher cannot use (images missing, start-button strips "
                   "of the wrong size or colour type), with a warning for each");

    CLI::App* strip = app.add_subcommand("strip", "Encode or decode XOR-coded frame strips");
    strip->require_subcommand(1);
    std::vector<std::string> frames;
    std::string stripOut;
    CLI::App* encode =
        strip->add_subcommand("encode", "Stack equally sized frames into one strip PNG");
    encode->add_option("FRAMES", frames, "The frames in order (truecolour PNG)")->required();
    encode->add_option("-o,--output", stripOut, "The strip to write")->required();
    std::string stripIn, framesDir;
    int frameCount = 0;
    CLI::App* decode = strip->add_subcommand("decode", "Split a strip into its frames");
    decode->add_option("STRIP", stripIn, "The strip (truecolour PNG)")->required();
    // Requiring a positive number keeps frameCount at 1 or more, which the file-name width in
    // StripDecodeCommand relies on.
    decode->add_option("--frames", frameCount, "Number of frames in the strip")
        ->required()
        ->check(CLI::PositiveNumber);
    decode->add_option("-o,--output", framesDir, "Folder for 00.png, 01.png, ...")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the parse error. It returns 0 for --help and
        // --version, which then exit with kExitOk instead of kExitUsage.
        int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }

    if (show->parsed()) {
        return ShowCommand(showExe);
    }
    if (setCmd->parsed()) {
        return SetCommand(set);
    }
    if (pack->parsed()) {
        return PackCommand(packOptions);
    }
    if (encode->parsed()) {
        return StripEncodeCommand(frames, stripOut);
    }
    // Because both the top level and strip require one subcommand, reaching this line means strip
    // decode was parsed.
    return StripDecodeCommand(stripIn, frameCount, framesDir);
}

}  // namespace

int main(int argc, char** argv) {
    int status = kExitOk;
    try {
        // An exception that escapes any command ends the program as a failure, with its message on
        // stderr.
        status = Run(argc, argv);
    } catch (const std::exception& e) {
        // Output that cannot be written (a full disk) among others.
        return Fail(e.what());
    }
    // Buffered output may fail only when it is flushed. Checking here makes a failed write of
    // stdout change the exit status instead of going unnoticed.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        return Fail(Status::FromErrno(errno, {}, "cannot write the output").ToString());
    }
    return status;
}
