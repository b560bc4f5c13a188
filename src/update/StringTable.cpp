/*
 * Parses the string table's text form into an id-to-text map one line at a time, and reads
 * language blocks of consecutive ids either from such a map or from a resource module's string
 * entries. Parsing stops at the first malformed line with a message naming that line's number. The
 * table is cleared first, so after a failure it holds only the entries parsed before the bad line.
 * Both LanguageBlock overloads walk ids upward from base and stop at the first missing or empty
 * text.
 */
#include "update/StringTable.h"

#include <charconv>

#include "platform/Resources.h"

Status ParseStringTable(std::string_view text, StringTable& table) {
    table.clear();
    int lineNumber = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(pos, end - pos);
        // For the last line without a newline, end equals the size, so pos lands one past it and
        // the loop ends; a text ending in a newline therefore yields no extra empty line.
        pos = end + 1;
        ++lineNumber;
        // A carriage return before the newline is dropped, so a file with CRLF line ends parses
        // the same as one with LF.
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos || line[first] == '#') {
            continue;
        }
        line.remove_prefix(first);
        auto fail = [&](const char* why) {
            return Status::Failed("line " + std::to_string(lineNumber) + ": " + why);
        };
        int id = 0;
        // from_chars accepts a leading minus but no plus sign, and `after` points just past the
        // digits: for 12 "Hi" the rest begins with the blank before the quote.
        auto [after, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (ec != std::errc()) {
            return fail("expected an id");
        }
        std::string_view rest(after, line.data() + line.size() - after);
        size_t quote = rest.find_first_not_of(" \t");
        if (quote == std::string_view::npos || rest[quote] != '"') {
            return fail("expected a quoted text");
        }
        std::string value;
        size_t i = quote + 1;
        bool closed = false;
        for (; i < rest.size(); ++i) {
            char c = rest[i];
            if (c == '"') {
                closed = true;
                // Stepping past the closing quote makes the trailing-text check below start after
                // it.
                ++i;
                break;
            }
            if (c == '\\') {
                if (++i >= rest.size()) {
                    return fail("unfinished escape");
                }
                switch (rest[i]) {
                    case 'n':
                        value += '\n';
                        break;
                    case '"':
                        value += '"';
                        break;
                    case '\\':
                        value += '\\';
                        break;
                    default:
                        return fail("unknown escape");
                }
                continue;
            }
            value += c;
        }
        if (!closed) {
            return fail("unterminated text");
        }
        if (rest.find_first_not_of(" \t", i) != std::string_view::npos) {
            return fail("text after the closing quote");
        }
        // emplace keeps the first text for an id, so a repeated id fails instead of overwriting
        // the earlier line.
        if (!table.emplace(id, std::move(value)).second) {
            return fail("id given twice");
        }
    }
    return {};
}

std::vector<std::string> LanguageBlock(const StringTable& table, int base) {
    std::vector<std::string> lines;
    for (int id = base;; ++id) {
        auto it = table.find(id);
        // An empty text ends the block just as a missing id does: with 100 and 101 filled and 102
        // empty, base 100 yields two lines.
        if (it == table.end() || it->second.empty()) {
            break;
        }
        lines.push_back(it->second);
    }
    return lines;
}

std::vector<std::string> LanguageBlock(const ResourceModule& module, int base) {
    std::vector<std::string> lines;
    for (int id = base;; ++id) {
        std::string line = LoadStringResource(module, id);
        if (line.empty()) {
            break;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}
