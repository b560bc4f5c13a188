#include "window/LauncherEntryTaskbar.h"

#include <QCryptographicHash>
#include <QDBusConnectionInterface>
#include <QVariantMap>

#include <algorithm>

std::unique_ptr<LauncherEntryTaskbar> LauncherEntryTaskbar::Connect(const QString& desktopId) {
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
