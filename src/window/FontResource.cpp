/*
 * Adds a font stored as an RCDATA resource to Qt's application fonts and reports which step
 * failed. LoadFontResource wraps AddFontResource and turns any failure into an error box captioned
 * with the name of that step.
 */
#include "window/FontResource.h"

#include <QByteArray>
#include <QFontDatabase>

#include "platform/MessageBox.h"
#include "platform/Resources.h"

FontLoadStep AddFontResource(const ResourceModule& module, const std::string& name) {
    // An empty name is reported as a failed find without searching the module.
    if (name.empty()) {
        return FontLoadStep::FindResource;
    }
    const ResourceEntry* entry = module.Find(ResourceType::RCData, name);
    if (!entry) {
        return FontLoadStep::FindResource;
    }
    LoadedResource font;
    if (!module.Load(*entry, font).ok()) {
        return FontLoadStep::LoadResource;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(font.data()), qsizetype(font.size()));
    // Qt returns -1 when it cannot use the data as a font; on success the returned font id is not
    // kept.
    if (QFontDatabase::addApplicationFontFromData(bytes) < 0) {
        return FontLoadStep::AddFont;
    }
    return FontLoadStep::Found;
}

bool LoadFontResource(const ResourceModule& module, const std::string& name) {
    const char* caption = nullptr;
    switch (AddFontResource(module, name)) {
        case FontLoadStep::Found:
            return true;
        case FontLoadStep::FindResource:
            caption = "FindResource";
            break;
        case FontLoadStep::LoadResource:
            caption = "LoadResource";
            break;
        case FontLoadStep::AddFont:
            caption = "AddFontMemResourceEx";
            break;
    }
    MessageBox("Failure", caption, MessageIcon::Error);
    return false;
}
