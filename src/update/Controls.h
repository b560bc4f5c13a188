#pragma once
// What an update pass needs of the controls it reports to. The launcher window's Qt
// controls and launcher-cli's terminal view implement these; tests use recording fakes.
// Every call is made on the main thread (see Reporting.h).

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class ILabel {
public:
    virtual ~ILabel() = default;
    virtual void SetCaption(const std::string& text) = 0;
    virtual std::string Caption() const = 0;
    // The status id kept with the status line (see Reporting.h).
    virtual void SetTag(int tag) = 0;
    virtual int Tag() const = 0;
    // The argument of a line whose status id is negative (a file's path), kept beside the tag
    // so that a language switch can rebuild the line without parsing the caption.
    virtual void SetTagArgument(const std::string& argument) = 0;
    virtual std::string TagArgument() const = 0;
    virtual void SetShown(bool shown) = 0;
};

class IProgressBar {
public:
    virtual ~IProgressBar() = default;
    virtual void SetPosition(int64_t position) = 0;
    virtual void SetMax(int64_t max) = 0;
    virtual int64_t Position() const = 0;
    virtual int64_t Max() const = 0;
};

class IButton {
public:
    virtual ~IButton() = default;
    virtual void SetEnabled(bool enabled) = 0;
};

enum class TaskbarState { NoProgress, Normal };

// Progress on the task bar's entry for the launcher; may be absent.
class ITaskbar {
public:
    virtual ~ITaskbar() = default;
    virtual void SetProgressState(TaskbarState state) = 0;
    virtual void SetProgressValue(int64_t completed, int64_t total) = 0;
};

// Told of every file the pass has finished writing (optional; launcher-cli prints them).
class IFileLog {
public:
    virtual ~IFileLog() = default;
    virtual void FileFinished(const std::string& path, bool digestMatches) = 0;
};

// The current language's lines: item N is line N. The main thread replaces the lines on a
// language switch while the pass's thread looks lines up; one lock keeps the two apart.
class LanguageTexts {
public:
    void Assign(std::vector<std::string> lines);
    // Line n; raises EListError when the list has no such line.
    std::string Line(int n) const;
    size_t Count() const;

private:
    mutable std::mutex textsLock_;
    std::vector<std::string> lines_;
};
