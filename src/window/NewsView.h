#pragma once
// The news view's seam between the launcher window and the module that holds the web engine.
//
// The view (Qt WebEngine) lives in a module of its own, "launcher-news.so", that the window
// loads only when its settings record gives a news address: a launcher without news never
// maps the web engine's libraries. The module translates the engine's events into the calls
// of INewsViewEvents; the window decides (MainForm.h: NewsDocumentComplete,
// NewsBeforeNavigate, NewsNewWindow).
//
// Both sides are built by the same build with the same compiler; the module exports one C
// function, kNewsViewFactory. Main thread only.

#include <QString>
#include <QUrl>

class QWidget;

// The window's handlers of the view's events.
class INewsViewEvents {
public:
    virtual ~INewsViewEvents() = default;
    // The top document has finished loading (not a frame, not a failed load).
    virtual void NewsDocumentComplete() = 0;
    // A navigation of the top document or of a frame is about to start; false cancels it.
    virtual bool NewsBeforeNavigate(const QUrl& url, bool isMainFrame) = 0;
    // The page asks for a new window; it is never opened.
    virtual void NewsNewWindow() = 0;
};

// The view, owned by the window (deleting it deletes its widget).
class INewsView {
public:
    virtual ~INewsView() = default;
    // The view's widget, a child of the parent given at creation; hidden at first.
    virtual QWidget* Widget() = 0;
    virtual void Navigate(const QUrl& url) = 0;
    // The address the view shows now.
    virtual QUrl LocationURL() const = 0;
};

// The module's factory: a new view under `parent` reporting to `events` (which outlives it).
// The page gets an off-the-record profile, no access to local files, no downloads and no
// permissions (camera, microphone, location, notifications, ...).
using NewsViewFactory = INewsView* (*)(QWidget* parent, INewsViewEvents* events);
inline constexpr const char* kNewsViewFactory = "kit_create_news_view";
inline constexpr const char* kNewsModuleName = "launcher-news.so";
