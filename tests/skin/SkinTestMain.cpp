// The skin's tests need a QApplication: widgets, timers and fonts exist only with one. They
// run on Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise, so that neither
// CTest's discovery nor a plain run needs a display.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
