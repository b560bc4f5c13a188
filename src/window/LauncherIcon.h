#pragma once
// The launcher's icon, RCDATA "Application.Icon" (a PNG), written beside the launcher for
// the desktop entries that name it: ".launcher-icon.png" in the launcher's folder, rewritten
// only when it is missing or differs.

#include <string>

class ResourceModule;

inline constexpr const char* kIconResource = "Application.Icon";
inline constexpr const char* kIconFileName = ".launcher-icon.png";

// The icon file's path, or empty when the launcher has no icon or it cannot be written (said
// on stderr).
std::string WriteLauncherIcon(const ResourceModule& resources, const std::string& launcherFolder);
