#include "tools/kitforge/Commands.h"

#include <fmt/core.h>

#include <cstdio>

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
