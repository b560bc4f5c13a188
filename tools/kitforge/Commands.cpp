#include "tools/kitforge/Commands.h"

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
                    out += fmt::format("\\x{:02x}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

bool OpenLauncher(const std::string& exe, LauncherFile& launcher, std::string& error) {
    launcher.path = exe;
    std::string content;
    if (!launcher.file.Open(exe, content, error)) {
        return false;
    }
    if (!elf_sections::IsElf64(content)) {
        error = exe + " is not a launcher: not a 64-bit ELF executable";
        return false;
    }
    if (!launcher.editor.Parse(std::move(content), error)) {
        error = exe + ": " + error;
        return false;
    }
    if (launcher.editor.items().empty()) {
        error = exe +
                " is not a launcher: it carries no resources (brand the launcher or "
                "launcher-cli that the build made)";
        return false;
    }
    return true;
}

bool WriteLauncher(LauncherFile& launcher, std::string& error) {
    std::string content;
    if (!launcher.editor.Serialize(content, error)) {
        error = launcher.path + ": " + error;
        return false;
    }
    return launcher.file.Commit(content, error);
}
