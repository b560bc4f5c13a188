#include "window/LauncherIcon.h"

#include <cstdio>

#include "platform/FileIo.h"
#include "platform/Resources.h"

std::string WriteLauncherIcon(const ResourceModule& resources, const std::string& launcherFolder) {
    LoadedResource icon;
    std::string error;
    if (!LoadResource(resources, ResourceType::RCData, kIconResource, icon, error)) {
        return {};
    }
    const std::string path = JoinPath(launcherFolder, kIconFileName);
    std::string present;
    int errorNumber = 0;
    if (ReadWholeFile(path, present, errorNumber) && present == icon.bytes()) {
        return path;
    }
    if (!WriteFileAtomically(path, icon.bytes(), errorNumber)) {
        std::fprintf(stderr, "launcher: cannot write the icon %s: %s\n", path.c_str(),
                     ErrorText(errorNumber).c_str());
        return {};
    }
    return path;
}
