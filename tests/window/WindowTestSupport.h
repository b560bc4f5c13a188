#pragma once
// A launcher's resources for the window's tests: the string table, the font, a settings
// record, an image pack and some form pictures, written into a file and opened as a module.

#include <QImage>

#include <memory>
#include <optional>
#include <string>

#include "platform/ResourceEditor.h"
#include "platform/Resources.h"
#include "support/TestSupport.h"
#include "update/Settings.h"

// The pictures of the test pack: image -1 is `background`; base + 50 ... base + 55 of both
// languages are single frames of the buttons' sizes, each filled with LanguageColour(id).
QRgb LanguageColour(int id);

// 849 x 645: opaque in the middle, a soft alpha edge 20 pixels wide, alpha 0 in the corners.
QImage TestBackground(QSize size = {849, 645});

// A 19 x 18 picture, opaque but for an alpha-0 top-left corner of 3 x 3 pixels.
QImage CornerCutButton();

class LauncherResources {
public:
    // Everything a launcher needs; the settings record points at `baseAddress`.
    explicit LauncherResources(const std::string& baseAddress = "http://127.0.0.1:1/");

    // Replaces the image pack with one whose picture -1 is `background`.
    void SetBackground(const QImage& background);
    ResourceEditor& editor() { return editor_; }
    // The settings record that Open writes (no shortcut, the build's addresses unless changed).
    Settings& settings() { return *settings_; }
    // Open writes no settings record.
    void DropSettings() { settings_.reset(); }

    // Writes the resources into a file of the temporary folder and opens it.
    const ResourceModule& Open();
    // The launcher's folder (the temporary folder, ending with "/").
    const std::string& folder() const { return dir_.path(); }

private:
    TempDir dir_;
    ResourceEditor editor_;
    std::optional<Settings> settings_;
    std::unique_ptr<ResourceModule> module_;
};
