/*
 * Looks for the news view's module in two folders and returns the factory function of the first
 * module it finds, or nullptr with the reason in `problem`.
 */
#include "window/NewsViewModule.h"

#include <QLibrary>

#include "platform/FileIo.h"
#include "platform/Process.h"

NewsViewFactory LoadNewsViewModule(const std::string& launcherFolder, std::string& problem) {
    const std::string candidates[] = {
        JoinPath(launcherFolder, kNewsModuleName),
        JoinPath(FolderOf(ExecutablePath()), std::string("../lib/launcherkit/") + kNewsModuleName),
    };
    // Only the first candidate that exists is tried. If it fails to load or lacks the factory, the
    // installed folder is not searched.
    for (const std::string& path : candidates) {
        if (!PathExists(path)) {
            continue;
        }
        QLibrary library(QString::fromStdString(path));
        if (!library.load()) {
            problem = library.errorString().toStdString();
            return nullptr;
        }
        // The factory stays callable after `library` goes out of scope, because QLibrary's
        // destructor leaves the module loaded.
        auto factory = reinterpret_cast<NewsViewFactory>(library.resolve(kNewsViewFactory));
        if (!factory) {
            problem = path + " has no news view: " + library.errorString().toStdString();
        }
        return factory;
    }
    problem = std::string("this launcher has no news view (") + kNewsModuleName +
              " is not beside it; the build needs Qt WebEngine for it)";
    return nullptr;
}
