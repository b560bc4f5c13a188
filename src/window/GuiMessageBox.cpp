/*
 * Shows a modal Qt box for the platform's message-box sink. The text first goes to stderr under a
 * process-wide lock. The box is then built and run directly on the main thread, or through
 * TThread::Synchronize from any other thread.
 */
#include "window/GuiMessageBox.h"

#include <QMessageBox>

#include <cstdio>
#include <mutex>

#include "platform/Dispatcher.h"
#include "platform/Thread.h"

namespace {

QMessageBox::Icon BoxIcon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::None:
        // Any value not listed gets no icon.
        default:
            return QMessageBox::NoIcon;
    }
}

}  // namespace

void GuiMessageBox::Show(const std::string& text, const std::string& caption, MessageIcon icon) {
    {
        // Serialises writers from several threads so that their lines do not interleave.
        static std::mutex lock;
        std::lock_guard guard(lock);
        std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
        std::fflush(stderr);
    }
    // Captures by reference: the header says the calling thread blocks until the box closes, so
    // the arguments outlive the call.
    auto show = [&] {
        QMessageBox box(BoxIcon(icon), QString::fromStdString(caption),
                        QString::fromStdString(text), QMessageBox::Ok);
        // Plain text, so a "<" in a path or server message is not read as markup.
        box.setTextFormat(Qt::PlainText);
        box.exec();
    };
    if (MainThreadDispatcher()->IsMainThread()) {
        show();
    } else {
        TThread::Synchronize(show);
    }
}
