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

// While one is alive, every box shown on its thread carries `cause`: why the box's failure
// happened (libcurl's error text, the system's text for an error number, a hint). A front end
// with room for it (launcher-cli prints it on a line of its own) asks BoxCause::Current() in
// its sink's Show; the window's boxes stay as they are. Scopes nest; the innermost one holds.
class BoxCause {
public:
    explicit BoxCause(std::string cause);
    ~BoxCause();
    BoxCause(const BoxCause&) = delete;
    BoxCause& operator=(const BoxCause&) = delete;

    // The cause of the innermost scope on the calling thread, "" outside every scope.
    static const std::string& Current();

private:
    std::string cause_;
    const BoxCause* outer_;
};

// The application's standard error box for an exception caught at the top of a pass or of
// start-up: the exception's message, captioned "Error", with the error icon.
void ShowException(const std::exception& e);
