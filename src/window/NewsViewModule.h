#pragma once
// Loading the news view's module (NewsView.h) when a news address is set: first beside the
// launcher (`launcherFolder`), then in the installed layout, <program folder>/../lib/launcherkit/.
// A module once loaded stays loaded. Main thread only.

#include <string>

#include "window/NewsView.h"

// The module's factory, or nullptr with `problem` saying why (not built, not found, not
// loadable).
NewsViewFactory LoadNewsViewModule(const std::string& launcherFolder, std::string& problem);
