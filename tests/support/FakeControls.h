#pragma once
// Recording stand-ins for the controls an update pass reports to, and a harness that runs
// whole passes with them on a test-owned main thread.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Dispatcher.h"
#include "update/Controls.h"
#include "update/DownloadSettings.h"

class FakeLabel : public ILabel {
public:
    void SetCaption(const std::string& text) override;
    std::string Caption() const override { return caption; }
    void SetTag(int t) override { tag = t; }
    int Tag() const override { return tag; }
    void SetTagArgument(const std::string& a) override { argument = a; }
    std::string TagArgument() const override { return argument; }
    void SetShown(bool s) override { shown = s; }

    std::string caption;
    int tag = 1;
    std::string argument;
    bool shown = true;
    std::vector<std::string> history;  // every caption set, in order
};

class FakeBar : public IProgressBar {
public:
    void SetPosition(int64_t p) override { position = p; }
    void SetMax(int64_t m) override { max = m; }
    int64_t Position() const override { return position; }
    int64_t Max() const override { return max; }

    int64_t position = 0;
    int64_t max = 100;
};

class FakeButton : public IButton {
public:
    void SetEnabled(bool e) override { enabled = e; }
    bool enabled = true;
};

class FakeTaskbar : public ITaskbar {
public:
    void SetProgressState(TaskbarState s) override { states.push_back(s); }
    void SetProgressValue(int64_t completed, int64_t total) override {
        values.emplace_back(completed, total);
    }
    std::vector<TaskbarState> states;
    std::vector<std::pair<int64_t, int64_t>> values;
};

class FakeFileLog : public IFileLog {
public:
    void FileFinished(const std::string& path, bool digestMatches) override {
        files.emplace_back(path, digestMatches);
    }
    std::vector<std::pair<std::string, bool>> files;
};

// The controls of one window, the English texts, and a dispatcher whose main thread is the
// test's thread.
struct FakeWindow {
    FakeWindow();
    ~FakeWindow();

    // Settings for a pass in `folder` against `baseAddress`.
    DownloadSettings Settings(const std::string& baseAddress, const std::string& folder,
                              bool fullCheck = false);

    QueueDispatcher dispatcher;
    FakeLabel status, size, speed;
    FakeBar fileBar, totalBar;
    FakeButton start, fullCheck;
    FakeFileLog fileLog;
    LanguageTexts texts;
    ITaskbar* taskbar = nullptr;
};

// How a pass ended.
struct PassResult {
    int statusId = 0;
    std::string statusText;
    bool buttonsEnabled = false;
    int exitCode = -1;  // the code of an ExitProcess call, -1 when the pass did not end the process
};

// Runs one pass to its end on the window's controls and returns how it ended. Message boxes
// go wherever the caller has installed them (use a MessageBoxRecorder).
PassResult RunPass(FakeWindow& window, const DownloadSettings& settings, double& lastTimestamp);
