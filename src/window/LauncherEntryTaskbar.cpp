#include "window/LauncherEntryTaskbar.h"

#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <QVariantMap>

#include <sys/stat.h>

#include <algorithm>

namespace {

// A session bus that is running: named by DBUS_SESSION_BUS_ADDRESS or at $XDG_RUNTIME_DIR/bus.
// Without either the bus library would try to start a bus of its own, which a launcher must
// not do.
bool SessionBusRunning() {
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
        return true;
    }
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat status;
    return !runtime.isEmpty() && ::stat((runtime + "/bus").constData(), &status) == 0 &&
           S_ISSOCK(status.st_mode);
}

}  // namespace

std::unique_ptr<LauncherEntryTaskbar> LauncherEntryTaskbar::Connect(const QString& desktopId) {
    if (!SessionBusRunning()) {
        return nullptr;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        return nullptr;
    }
    return std::make_unique<LauncherEntryTaskbar>(bus, desktopId);
}

LauncherEntryTaskbar::LauncherEntryTaskbar(QDBusConnection bus, const QString& desktopId)
    : bus_(std::move(bus)), appUri_("application://" + desktopId) {
    // Listeners read the entry from the signal's argument; the path only has to be a valid
    // object path of this sender.
    const QByteArray hash = QCryptographicHash::hash(desktopId.toUtf8(), QCryptographicHash::Md5);
    objectPath_ = "/com/canonical/unity/launcherentry/" + QString::fromLatin1(hash.toHex());
}

QDBusMessage LauncherEntryTaskbar::UpdateMessage(bool visible, double progress) const {
    QDBusMessage message = QDBusMessage::createSignal(
        objectPath_, QStringLiteral("com.canonical.Unity.LauncherEntry"), QStringLiteral("Update"));
    QVariantMap properties;
    properties.insert(QStringLiteral("progress"), progress);
    properties.insert(QStringLiteral("progress-visible"), visible);
    message << appUri_ << properties;
    return message;
}

void LauncherEntryTaskbar::SetProgressState(TaskbarState state) {
    visible_ = state == TaskbarState::Normal;
    Send();
}

void LauncherEntryTaskbar::SetProgressValue(int64_t completed, int64_t total) {
    double fraction = total > 0 ? double(completed) / double(total) : 0.0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    permille_ = int(fraction * 1000.0);
    Send();
}

void LauncherEntryTaskbar::Send() {
    const std::pair<bool, int> now{visible_, permille_};
    if (lastSent_ == now) {
        return;
    }
    lastSent_ = now;
    bus_.send(UpdateMessage(visible_, permille_ / 1000.0));
    ++sent_;
}

QString LauncherDesktopId(const QString& shortcutName, const QString& launcherName) {
    return (shortcutName.isEmpty() ? launcherName : shortcutName) + ".desktop";
}
