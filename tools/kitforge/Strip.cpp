// kitforge strip: placeholder until the frame-strip codec is merged.

#include "tools/kitforge/Commands.h"

int StripEncodeCommand(const std::vector<std::string>&, const std::string&) {
    return Fail("strip encode is not available yet");
}

int StripDecodeCommand(const std::string&, int, const std::string&) {
    return Fail("strip decode is not available yet");
}
