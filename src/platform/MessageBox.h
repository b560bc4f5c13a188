#pragma once
// The one entry point for modal message boxes.
//
// A box blocks only the calling thread until it is closed; any thread may call it.
// The front end installs the sink that presents boxes (the GUI shows a modal box on its
// main thread, launcher-cli prints "caption: text" on stderr, tests record the calls).
// Without a sink, boxes are printed on stderr.

#include <exception>
#include <string>

enum class MessageIcon { None, Error, Warning, Information };

class IMessageBoxSink {
public:
    virtual ~IMessageBoxSink() = default;
    virtual void Show(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
};

// Installs `sink` (not owned; nullptr restores the stderr default). Returns the previous one.
IMessageBoxSink* SetMessageBoxSink(IMessageBoxSink* sink);

void MessageBox(const std::string& text, const std::string& caption,
                MessageIcon icon = MessageIcon::None);

// The application's standard error box for an exception caught at the top of a pass or of
// start-up: the exception's message, captioned "Error", with the error icon.
void ShowException(const std::exception& e);
