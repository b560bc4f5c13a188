#include "platform/Assert.h"

#include <string>

#include "platform/MessageBox.h"
#include "platform/Process.h"

void AssertionFailed(const char* text, const char* file, int line) {
    std::string unit = file;
    // Report the unit relative to the source tree, not the build machine's folder.
    if (auto pos = unit.find("/src/"); pos != std::string::npos) {
        unit = unit.substr(pos + 1);
    }
    MessageBox(std::string(text) + " (" + unit + ", line " + std::to_string(line) + ")",
               "Assertion failed", MessageIcon::Error);
    ExitProcess(1);
}
