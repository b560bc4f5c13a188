#pragma once
// The launcher window's message boxes: a modal box without an owner window, shown on the main
// thread. A box asked for on another thread is shown through the main-thread dispatcher and
// blocks only that thread until it is closed; the window goes on meanwhile. Every box is also
// written to stderr as "caption: text", so that a log shows what the player saw.

#include "platform/MessageBox.h"

class GuiMessageBox : public IMessageBoxSink {
public:
    void Show(const std::string& text, const std::string& caption, MessageIcon icon) override;
};
