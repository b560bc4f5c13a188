/*
 * Holds the fixed layout of the launcher window's controls as one static table of ControlSpec
 * records. The table is built once on first use by small helpers that fill in each kind's
 * defaults, and it is searched by name. FindFormControl returns a pointer into that table, which
 * stays valid until the process ends.
 */
#include "window/FormLayout.h"

namespace {

constexpr QRgb kStatusColour = 0xFF887E68;
constexpr QRgb kCaptionColour = 0xFFCCC3A8;

ControlSpec Image(const char* name, QRect bounds) {
    // Images get tag 0 and are enabled and visible.
    return {name, ControlKind::Image, bounds, 0, true, true};
}

ControlSpec Bar(const char* name, QRect bounds) {
    ControlSpec spec{name, ControlKind::ProgressBar, bounds, 1, true, true};
    spec.peakOffsetX = -1;
    spec.max = 100;
    return spec;
}

// Buttons default to one frame at an interval of 1000; only StartBtn in the table overrides this,
// with 48 frames at 30.
ControlSpec Button(const char* name, QRect bounds, int tag, bool enabled, bool visible,
                   unsigned framesCount = 1, unsigned interval = 1000) {
    ControlSpec spec{name, ControlKind::Button, bounds, tag, enabled, visible};
    spec.framesCount = framesCount;
    spec.interval = interval;
    return spec;
}

ControlSpec Label(const char* name, QRect bounds, const char* caption, int fontHeight, QRgb colour,
                  bool alignRight) {
    ControlSpec spec{name, ControlKind::Label, bounds, 1, true, true};
    spec.caption = caption;
    spec.fontHeight = fontHeight;
    spec.colour = colour;
    spec.alignRight = alignRight;
    return spec;
}

}  // namespace

const std::vector<ControlSpec>& FormControls() {
    // The vector is built on the first call, and every later call returns the same one in this
    // order, which is the order FindFormControl searches.
    static const std::vector<ControlSpec> controls = {
        Image("background", {0, 0, 849, 645}),
        Bar("file_progress", {94, 468, 661, 18}),
        Button("CloseBtn", {778, 150, 9, 9}, 0, true, true),
        Bar("total_progress", {94, 500, 661, 18}),
        Button("MinBtn", {760, 149, 9, 9}, 0, true, true),
        Button("ForumBtn", {719, 8, 47, 33}, 0, false, false),
        Button("FbBtn", {703, 590, 15, 16}, 0, false, false),
        Label("downloadStatus", {601, 487, 155, 12}, "", 11, kStatusColour, true),
        Button("StartBtn", {346, 549, 158, 36}, 0, false, true, 48, 30),
        Button("FullCheckBtn", {634, 518, 121, 16}, 0, false, true),
        Label("lblStatus", {94, 515, 542, 17}, "Loading...", 15, kStatusColour, false),
        Button("engBtn", {772, 53, 19, 12}, 0, false, false),
        Button("secondlangBtn", {772, 35, 19, 12}, 100, false, false),
        Label("speedStatus", {631, 455, 125, 12}, "", 11, kStatusColour, true),
        Label("fileProgress", {94, 451, 120, 17}, "File Progress", 15, kCaptionColour, false),
        Label("totalProgress", {94, 483, 120, 17}, "Total Progress", 15, kCaptionColour, false),
        Button("WebsiteBtn", {699, 543, 19, 18}, 0, true, true),
        Button("AccountBtn", {700, 615, 18, 18}, 0, false, false),
        Button("DiscordBtn", {737, 543, 18, 18}, 0, true, true),
        {"Panel1", ControlKind::Panel, {772, 8, 752, 21}, 0, true, false},
    };
    return controls;
}

const ControlSpec* FindFormControl(const QString& name) {
    for (const ControlSpec& spec : FormControls()) {
        // Names compare exactly and are case-sensitive, so "file_progress" and "fileProgress" are
        // separate entries; no name appears twice in the table.
        if (name == QLatin1String(spec.name)) {
            return &spec;
        }
    }
    // An unknown name gives nullptr.
    return nullptr;
}
