#pragma once
// The launcher's string table: texts by integer id. Line N of the language block at `base`
// (0 English, 100 Arabic) is id base + N; a block ends at its first missing or empty id.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

using StringTable = std::map<int, std::string>;

// Parses the table's text form (assets/lang/strings.txt): lines `<id> "<text>"`, with \n,
// \" and \\ escapes; "#" comments and blank lines ignored. Fails with a message naming the
// line on malformed input.
Status ParseStringTable(std::string_view text, StringTable& table);

class ResourceModule;

// The table compiled from assets/lang/strings.txt into the update library, for tests and tools
// that carry no resources. The launchers read the same texts from their own resources, which
// the build writes from the same file (LanguageBlock below).
const StringTable& BuiltinStringTable();

// The lines of the block at `base`.
std::vector<std::string> LanguageBlock(const StringTable& table, int base);

// The lines of the block at `base` from the string-table entries of `module`.
std::vector<std::string> LanguageBlock(const ResourceModule& module, int base);
