#include "update/StringTable.h"

// Compiled in from assets/lang/strings.txt (kit_embed_file in CMakeLists.txt). Kept in a file of
// its own so that programs which read their texts from their resources do not carry a copy.
extern const unsigned char kBuiltinStringTable[];
extern const unsigned long kBuiltinStringTableSize;

const StringTable& BuiltinStringTable() {
    static const StringTable table = [] {
        StringTable parsed;
        // The build checks the file (kit-embed-resources parses it too).
        ParseStringTable(std::string_view(reinterpret_cast<const char*>(kBuiltinStringTable),
                                          kBuiltinStringTableSize),
                         parsed)
            .IgnoreError();
        return parsed;
    }();
    return table;
}
