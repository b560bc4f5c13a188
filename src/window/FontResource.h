#pragma once
// Fonts carried as resources of the launcher: usable by face name inside the launcher only,
// never installed for other programs, until the process ends.

#include <string>

class ResourceModule;

// Which step failed, for the box captioned with it.
enum class FontLoadStep { Found, FindResource, LoadResource, AddFont };

// Adds the TrueType font stored in RCDATA `name` of `module` (names compare ignoring case, so
// "Cambria" finds "CAMBRIA"; an empty name finds nothing) to the application's fonts. Returns
// FontLoadStep::Found, or the step that failed. Needs the GUI application object.
FontLoadStep AddFontResource(const ResourceModule& module, const std::string& name);

// LoadFontResource: the same; a failure shows the box "Failure" captioned "FindResource",
// "LoadResource" or "AddFontMemResourceEx" after the failed step, and returns false.
bool LoadFontResource(const ResourceModule& module, const std::string& name);
