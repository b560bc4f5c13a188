#pragma once
// The launcher window's form: its size and caption, and its controls in creation order, which
// is also their stacking order (the first at the bottom). The controls' pictures are resources
// of the launcher named "<Control>.<Property>" (CloseBtn.OverPict, file_progress.Bar, ...),
// written by the build from the default skin.

#include <QRect>
#include <QRgb>
#include <QString>

#include <vector>

inline constexpr int kFormWidth = 849;
inline constexpr int kFormHeight = 645;
inline constexpr const char* kFormCaption = "Duskmere";
// The form's font, which a label keeps until the language gives it a face.
inline constexpr const char* kFormFontFace = "Cambria";

enum class ControlKind { Image, ProgressBar, Button, Label, Panel };

struct ControlSpec {
    const char* name;
    ControlKind kind;
    QRect bounds;
    int tag;
    bool enabled;
    bool visible;

    // Labels: the form's caption, the font's pixel height, the text colour, alignment.
    const char* caption = "";
    int fontHeight = 0;
    QRgb colour = 0;
    bool alignRight = false;

    // Buttons: the animation's frames per strip and its period in milliseconds.
    unsigned framesCount = 1;
    unsigned interval = 1000;

    // Progress bars: the peak's horizontal shift and the maximum stored in the form.
    int peakOffsetX = 0;
    long long max = 100;
};

// Every control of the form, `background` first and `Panel1` last.
const std::vector<ControlSpec>& FormControls();

// The control named `name`, or nullptr.
const ControlSpec* FindFormControl(const QString& name);
