#pragma once
// Progress on the launcher's task bar entry through the freedesktop launcher-entry signal:
// com.canonical.Unity.LauncherEntry.Update(app_uri, {progress, progress-visible}) on the
// session bus, which docks and task bars show on the entry of
// the application whose desktop file `app_uri` names.
//
// The value is sent only when it moves by a thousandth or the state changes, so a pass that
// reports every chunk sends at most about a thousand signals. Main thread only.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>

#include <memory>
#include <optional>

#include "update/Controls.h"

class LauncherEntryTaskbar : public ITaskbar {
public:
    // The task bar for the desktop entry `desktopId` ("Play Duskmere.desktop") on the session
    // bus, or nullptr when no session bus runs (none is started).
    static std::unique_ptr<LauncherEntryTaskbar> Connect(const QString& desktopId);
    LauncherEntryTaskbar(QDBusConnection bus, const QString& desktopId);

    void SetProgressState(TaskbarState state) override;
    void SetProgressValue(int64_t completed, int64_t total) override;

    // The signal for a state and value (exposed for tests).
    QDBusMessage UpdateMessage(bool visible, double progress) const;
    int SignalsSent() const { return sent_; }

private:
    void Send();

    QDBusConnection bus_;
    QString appUri_;
    QString objectPath_;
    bool visible_ = false;
    int permille_ = 0;  // the progress as last sent, in thousandths
    std::optional<std::pair<bool, int>> lastSent_;
    int sent_ = 0;
};

// The desktop id of the launcher's menu entry: the shortcut's name + ".desktop", or the
// launcher's file name + ".desktop" when the record names no shortcut.
QString LauncherDesktopId(const QString& shortcutName, const QString& launcherName);
