/*
 * Shows a pass's progress on a terminal. Interactive, it keeps a four-line block (status, file
 * bar, total bar, size and speed) at the bottom, erasing it with escape codes and redrawing it.
 * Otherwise it prints each new status caption and each finished file as plain lines. Labels and
 * bars report every change through Changed, which redraws at once for important changes and at
 * most every 80 ms for the rest. Text passes through PrintableText first, so control characters
 * and broken UTF-8 cannot move the cursor or corrupt the block.
 */
#include "app/TerminalView.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(80);

int TerminalWidth(std::FILE* out) {
    winsize size{};
    // A failed query, or a width of 20 or less, falls back to 80 columns, so the bar and fit
    // widths derived from it stay positive.
    if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 20) {
        return size.ws_col;
    }
    return 80;
}

// Cuts a UTF-8 text to `width` characters, keeping its end (the file name) visible.
std::string FitLine(const std::string& text, int width) {
    // Offsets of lead bytes only, so lengths are counted in characters, not bytes.
    std::vector<size_t> starts;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            starts.push_back(i);
        }
    }
    if (static_cast<int>(starts.size()) <= width) {
        return text;
    }
    // For width 10 and a 15-character text, keep is 7, giving "..." plus the last 7 characters: 10
    // in all.
    size_t keep = static_cast<size_t>(std::max(width - 3, 1));
    return "..." + text.substr(starts[starts.size() - keep]);
}

}  // namespace

std::string PrintableText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    for (size_t i = 0; i < size;) {
        unsigned char c = bytes[i];
        if (c < 0x80) {
            // Whitespace controls become a space and other C0 codes and DEL become '?', so nothing
            // can break or move a line.
            bool space = c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
            out += space ? ' ' : (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // The length of a well-formed UTF-8 sequence starting here, or 0.
        size_t length = c >= 0xC2 && c <= 0xDF   ? 2
                        : c >= 0xE0 && c <= 0xEF ? 3
                        : c >= 0xF0 && c <= 0xF4 ? 4
                                                 : 0;
        // The payload bits of the lead byte; continuation bytes each add six more bits below.
        uint32_t code = length == 2 ? c & 0x1F : length == 3 ? c & 0x0F : c & 0x07;
        for (size_t k = 1; k < length; ++k) {
            // A short or broken sequence replaces only the lead byte with '?'. Scanning resumes at
            // the next byte, so that byte is judged on its own.
            if (i + k >= size || (bytes[i + k] & 0xC0) != 0x80) {
                length = 0;
                break;
            }
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) {
            length = 0;  // overlong, or a surrogate
        }
        if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) {
            length = 0;
        }
        if (length == 0) {
            out += '?';
            ++i;
            continue;
        }
        // NEL and the Unicode line and paragraph separators would break a line, and C1 controls
        // act like escape codes.
        if (code == 0x85 || code == 0x2028 || code == 0x2029) {
            out += ' ';
        } else if (code >= 0x80 && code <= 0x9F) {
            out += '?';
        } else {
            out.append(text, i, length);
        }
        i += length;
    }
    return out;
}

TerminalView::TerminalView(std::FILE* out, bool interactive)
    : out_(out), interactive_(interactive) {}

void TerminalView::Label::SetCaption(const std::string& text) {
    // Setting the same caption again triggers nothing. Only the status label's change counts as
    // important.
    bool changed = text != caption_;
    caption_ = text;
    if (changed) {
        view_.Changed(isStatus_);
    }
}

void TerminalView::Label::SetShown(bool shown) {
    shown_ = shown;
    view_.Changed(false);
}

void TerminalView::Bar::SetPosition(int64_t position) {
    position_ = position;
    view_.Changed(false);
}

void TerminalView::Bar::SetMax(int64_t max) {
    max_ = max;
    view_.Changed(false);
}

void TerminalView::Changed(bool important) {
    if (!interactive_) {
        const std::string& caption = status_.Caption();
        // Non-interactive output prints only status changes, and never the same caption twice in a
        // row.
        if (important && !caption.empty() && caption != lastPrintedStatus_) {
            std::fprintf(out_, "%s\n", PrintableText(caption).c_str());
            lastPrintedStatus_ = caption;
        }
        return;
    }
    auto now = std::chrono::steady_clock::now();
    // lastDraw_ is set only when drawing, so unimportant changes within 80 ms of a draw are
    // dropped until a later change.
    if (important || now - lastDraw_ >= kRedrawInterval) {
        Draw();
        lastDraw_ = now;
    }
}

void TerminalView::FileFinished(const std::string& path, bool digestMatches) {
    if (interactive_) {
        return;  // the drawn status line names the file being written
    }
    std::fprintf(out_, "  %s%s\n", PrintableText(path).c_str(),
                 digestMatches ? "" : "  (digest mismatch)");
}

std::string TerminalView::BarLine(const char* name, const Bar& bar, int width) const {
    int64_t max = bar.Max();
    // The position is clamped to 0..max, and a max of 0 or less shows an empty bar. For 50 of 200,
    // fraction 0.25 gives a quarter of the cells as '#' and " 25%".
    int64_t position = std::clamp<int64_t>(bar.Position(), 0, std::max<int64_t>(max, 0));
    double fraction = max > 0 ? static_cast<double>(position) / static_cast<double>(max) : 0.0;
    int cells = std::max(width - 14, 10);
    int filled = static_cast<int>(fraction * cells);
    std::string line = name;
    line += " [";
    line.append(static_cast<size_t>(filled), '#');
    line.append(static_cast<size_t>(cells - filled), '.');
    char percent[16];
    std::snprintf(percent, sizeof(percent), "] %3d%%", static_cast<int>(fraction * 100));
    return line + percent;
}

void TerminalView::Erase() {
    for (int i = 0; i < drawnLines_; ++i) {
        // Each step moves up one line and clears it, undoing the lines the last Draw counted.
        std::fputs("\x1b[1A\x1b[2K", out_);
    }
    drawnLines_ = 0;
}

void TerminalView::Draw() {
    int width = TerminalWidth(out_);
    std::string details;
    if (size_.Shown() && !size_.Caption().empty()) {
        details = size_.Caption();
    }
    if (speed_.Shown() && !speed_.Caption().empty()) {
        details += (details.empty() ? "" : "   ") + speed_.Caption();
    }
    Erase();
    // Each line fits width - 1 columns, so no line wraps onto a row that Erase would not clear.
    std::string lines[] = {FitLine(PrintableText(status_.Caption()), width - 1),
                           BarLine("file ", fileBar_, width - 1),
                           BarLine("total", totalBar_, width - 1), FitLine(details, width - 1)};
    for (const std::string& line : lines) {
        std::fprintf(out_, "\x1b[2K%s\n", line.c_str());
        ++drawnLines_;
    }
    std::fflush(out_);
}

void TerminalView::ShowMessage(const std::string& text, const std::string& caption) {
    if (interactive_) {
        Erase();
    }
    // out_ is flushed before writing to stderr so the two streams appear in order. The block is
    // then drawn again below the message.
    std::fflush(out_);
    std::fprintf(stderr, "%s: %s\n", PrintableText(caption).c_str(), PrintableText(text).c_str());
    std::fflush(stderr);
    if (interactive_) {
        Draw();
    }
}

void TerminalView::Finish() {
    if (interactive_) {
        Draw();
    }
    std::fflush(out_);
}
