/*
 * Helpers that kitforge's commands share: messages prefixed "kitforge:" on stderr, quoting of text
 * for printing, and the opening and writing back of a launcher. OpenLauncher reads the file
 * through the LauncherFile's FileRewrite and parses its resources into the editor. WriteLauncher
 * serializes that editor and commits the result through the same FileRewrite, so it needs a
 * launcher that OpenLauncher has accepted.
 */
#include "kitforge/Commands.h"

#include <fmt/core.h>

#include <cstdio>

#include "platform/ElfSections.h"

int Fail(const std::string& message) {
    fmt::print(stderr, "kitforge: {}\n", message);
    return kExitFailed;
}

void Warn(const std::string& message) {
    fmt::print(stderr, "kitforge: warning: {}\n", message);
}

std::string Quoted(const std::string& text) {
    std::string out = "\"";
    // Bytes are read as unsigned char, so bytes of 0x80 and above keep their value and pass
    // through unchanged instead of comparing as negative.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    // Other control bytes become a hex escape; byte 0x1B, for example, is printed
                    // as \x1b.
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

Status OpenLauncher(const std::string& exe, LauncherFile& launcher) {
    // The path is stored first, so later errors can name the file.
    launcher.path = exe;
    std::string content;
    if (Status status = launcher.file.Open(exe, content); !status.ok()) {
        return status;
    }
    // The ELF check comes before parsing, so a file of another kind gets this message rather than
    // a parse error.
    if (!elf_sections::IsElf64(content)) {
        return Status::Failed(exe + " is not a launcher: not a 64-bit ELF executable");
    }
    if (Status status = launcher.editor.Parse(std::move(content)); !status.ok()) {
        return std::move(status).About(exe);
    }
    // A file that parses but holds no resources is refused too, since it has nothing a launcher
    // needs.
    if (launcher.editor.items().empty()) {
        return Status::Failed(exe +
                              " is not a launcher: it carries no resources (brand the launcher "
                              "or launcher-cli that the build made)");
    }
    return {};
}

Status WriteLauncher(LauncherFile& launcher) {
    std::string content;
    if (Status status = launcher.editor.Serialize(content); !status.ok()) {
        return std::move(status).About(launcher.path);
    }
    return launcher.file.Commit(content);
}
