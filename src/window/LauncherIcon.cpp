/*
 * Loads the icon resource and compares its bytes with the file already beside the launcher. The
 * file is written only when they differ. The path is returned for the desktop shortcut, or empty
 * when the resource is missing or the write fails.
 */
#include "window/LauncherIcon.h"

#include <cstdio>

#include "platform/FileIo.h"
#include "platform/Resources.h"

std::string WriteLauncherIcon(const ResourceModule& resources, const std::string& launcherFolder) {
    LoadedResource icon;
    if (!LoadResource(resources, ResourceType::RCData, kIconResource, icon).ok()) {
        return {};
    }
    const std::string path = JoinPath(launcherFolder, kIconFileName);
    std::string present;
    // A file that cannot be read counts as different and is rewritten.
    if (ReadWholeFile(path, present).ok() && present == icon.bytes()) {
        return path;
    }
    if (Status written = WriteFileAtomically(path, icon.bytes()); !written.ok()) {
        std::fprintf(stderr, "launcher: cannot write the icon: %s\n", written.ToString().c_str());
        // An empty result goes on to CreateDesktopIcon, so the shortcut is made without this icon.
        return {};
    }
    return path;
}
