// Task bar progress as launcher-entry signals (sent here to a connection that is not
// connected: what matters is what would be sent, and how often).

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QVariantMap>

#include "window/LauncherEntryTaskbar.h"

namespace {

TEST(LauncherEntryTaskbarTest, TheSignalNamesTheEntryAndCarriesProgressAndVisibility) {
    // The connection is named but never connected; the test inspects only the message that would
    // be sent.
    LauncherEntryTaskbar taskbar(QDBusConnection(QStringLiteral("none")), "Play Duskmere.desktop");
    const QDBusMessage message = taskbar.UpdateMessage(true, 0.25);
    EXPECT_EQ(message.type(), QDBusMessage::SignalMessage);
    EXPECT_EQ(message.interface(), "com.canonical.Unity.LauncherEntry");
    EXPECT_EQ(message.member(), "Update");
    ASSERT_EQ(message.arguments().size(), 2);
    EXPECT_EQ(message.arguments()[0].toString(), "application://Play Duskmere.desktop");
    const QVariantMap properties = message.arguments()[1].toMap();
    EXPECT_EQ(properties.value("progress").toDouble(), 0.25);
    EXPECT_EQ(properties.value("progress-visible").toBool(), true);
}

TEST(LauncherEntryTaskbarTest, SendsOnlyWhenTheStateOrAThousandthOfTheValueChanges) {
    LauncherEntryTaskbar taskbar(QDBusConnection(QStringLiteral("none")), "launcher.desktop");
    // A change of state sends one signal.
    taskbar.SetProgressState(TaskbarState::Normal);
    EXPECT_EQ(taskbar.SignalsSent(), 1);
    const int64_t total = int64_t(256) << 20;
    // 256 MiB in 16 KiB steps gives 16385 values from 0 to full. A signal goes out only when the
    // fraction moves by a thousandth, so about 1001 are sent.
    for (int64_t done = 0; done <= total; done += 16384) {
        taskbar.SetProgressValue(done, total);
    }
    EXPECT_LE(taskbar.SignalsSent(), 1 + 1001);
    EXPECT_GE(taskbar.SignalsSent(), 1 + 1000);
    taskbar.SetProgressState(TaskbarState::NoProgress);
    // Setting the same state twice sends at most one signal.
    taskbar.SetProgressState(TaskbarState::NoProgress);
    EXPECT_LE(taskbar.SignalsSent(), 1 + 1001 + 1);
    taskbar.SetProgressValue(5, 0);  // no total: nothing to divide by
    taskbar.SetProgressValue(9, 3);  // past the end: full
}

TEST(LauncherDesktopIdTest, NamesTheShortcutOrElseTheLauncher) {
    // The id is the shortcut name plus ".desktop", or the launcher's file name when there is no
    // shortcut name.
    EXPECT_EQ(LauncherDesktopId("Play Duskmere", "launcher"), "Play Duskmere.desktop");
    EXPECT_EQ(LauncherDesktopId("", "launcher"), "launcher.desktop");
}

}  // namespace
