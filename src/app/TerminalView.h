#pragma once
// launcher-cli's view of a pass. On a terminal it draws the status line, the file and total
// bars and the size and speed texts in place (and, when verbose, prints each finished file
// above them); otherwise it prints one line per status change and per finished file. Paths
// are shown with "/". All calls come on the main thread.

#include <chrono>
#include <cstdio>
#include <string>

#include "update/Controls.h"

class TerminalView : public IFileLog {
public:
    // `interactive`: draw in place (a terminal that understands cursor movement).
    TerminalView(std::FILE* out, bool interactive, bool verbose = false);

    ILabel& statusLabel() { return status_; }
    ILabel& downloadLabel() { return size_; }
    ILabel& speedLabel() { return speed_; }
    IProgressBar& fileBar() { return fileBar_; }
    IProgressBar& totalBar() { return totalBar_; }
    IButton& startButton() { return start_; }
    IButton& fullCheckButton() { return fullCheck_; }

    void FileFinished(const std::string& path, bool digestMatches) override;

    // Prints a message box as one line "caption: text" without tearing the drawn block (the
    // text's line breaks become spaces, so no part of it can pass for a line of its own), and
    // its cause, when it has one, on a second line indented by two spaces.
    void ShowMessage(const std::string& text, const std::string& caption,
                     const std::string& cause = {});

    // Draws the final state and leaves the cursor below it.
    void Finish();

    int StatusId() const { return status_.Tag(); }

private:
    class Label : public ILabel {
    public:
        Label(TerminalView& view, bool isStatus) : view_(view), isStatus_(isStatus) {}
        void SetCaption(const std::string& text) override;
        std::string Caption() const override { return caption_; }
        void SetTag(int tag) override { tag_ = tag; }
        int Tag() const override { return tag_; }
        void SetTagArgument(const std::string& argument) override { argument_ = argument; }
        std::string TagArgument() const override { return argument_; }
        void SetShown(bool shown) override;
        bool Shown() const { return shown_; }

    private:
        TerminalView& view_;
        bool isStatus_;
        std::string caption_;
        int tag_ = 1;
        std::string argument_;
        bool shown_ = true;
    };

    class Bar : public IProgressBar {
    public:
        explicit Bar(TerminalView& view) : view_(view) {}
        void SetPosition(int64_t position) override;
        void SetMax(int64_t max) override;
        int64_t Position() const override { return position_; }
        int64_t Max() const override { return max_; }

    private:
        TerminalView& view_;
        int64_t position_ = 0;
        int64_t max_ = 100;
    };

    class Button : public IButton {
    public:
        void SetEnabled(bool) override {}
    };

    void Changed(bool important);
    void Draw();
    void Erase();
    std::string BarLine(const char* name, const Bar& bar, int width) const;

    // The status caption as shown: its file path argument with "/".
    std::string ShownStatus() const;

    std::FILE* out_;
    bool interactive_;
    bool verbose_;
    Label status_{*this, true};
    Label size_{*this, false};
    Label speed_{*this, false};
    Bar fileBar_{*this};
    Bar totalBar_{*this};
    Button start_;
    Button fullCheck_;
    int drawnLines_ = 0;
    std::string lastPrintedStatus_;
    std::chrono::steady_clock::time_point lastDraw_{};
};

// One line of text that may come from the server, made harmless for a terminal: line breaks
// and tabs (also NEL and the Unicode line and paragraph separators) become spaces; other C0
// and C1 control characters, DEL and bytes that are not UTF-8 become "?".
std::string PrintableText(const std::string& text);

// A manifest path ("data\\a.txt") as this system writes paths ("data/a.txt").
std::string SlashedPath(std::string path);
