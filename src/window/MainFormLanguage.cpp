// TMainForm's language: the texts of the current language block on the window and the
// language's pictures on the start and full-check buttons.

#include "platform/Resources.h"
#include "skin/ImgBtn.h"
#include "skin/Picture.h"
#include "update/Reporting.h"
#include "update/StringTable.h"
#include "window/Label.h"
#include "window/MainForm.h"
#include "window/StartupImages.h"

namespace {

// Image ids of a language's button pictures, from its base.
constexpr int kFullCheckDisabled = 50;
constexpr int kFullCheckUp = 51;
constexpr int kFullCheckOver = 52;
constexpr int kStartDisabled = 53;
constexpr int kStartUp = 54;
constexpr int kStartOver = 55;

constexpr int kLineFileProgress = 11;
constexpr int kLineTotalProgress = 12;

// The face of a font line "<font resource>|<face>": after the first "|", or the whole line.
QString FaceOf(const std::string& line) {
    const size_t bar = line.find('|');
    return QString::fromStdString(bar == std::string::npos ? line : line.substr(bar + 1));
}

}  // namespace

void TMainForm::ApplyLanguage(const std::string& argument) {
    texts.Assign(LanguageBlock(resources_, languageBase));
    const QString face = FaceOf(texts.Line(0));

    const int tag = lblStatus->Tag();
    if (tag != 0) {
        lblStatus->SetCaption(tag < 0 ? StatusLine(texts.Line(-tag), argument) : texts.Line(tag));
        for (TLabel* label :
             {lblStatus, downloadStatus, speedStatus, totalProgress, fileProgress}) {
            label->SetFace(face);
        }
    }
    fileProgress->SetCaption(texts.Line(kLineFileProgress));
    totalProgress->SetCaption(texts.Line(kLineTotalProgress));

    // Each picture is read into one image in turn and copied into its places.
    QImage image;
    LanguageImage(languageBase + kFullCheckDisabled, image);
    FullCheckBtn->SetDisPict(TPicture(image));
    if (!FullCheckBtn->Enabled()) {
        FullCheckBtn->SetPicture(TPicture(image));
    }
    LanguageImage(languageBase + kFullCheckUp, image);
    FullCheckBtn->SetUpPict(TPicture(image));
    FullCheckBtn->SetDownPict(TPicture(image));
    if (FullCheckBtn->Enabled()) {
        FullCheckBtn->SetPicture(TPicture(image));
    }
    LanguageImage(languageBase + kFullCheckOver, image);
    FullCheckBtn->SetOverPict(TPicture(image));

    LanguageImage(languageBase + kStartDisabled, image);
    StartBtn->SetDisPict(TPicture(image));
    if (!StartBtn->Enabled()) {
        StartBtn->SetPicture(TPicture(image));
    }
    LanguageImage(languageBase + kStartUp, image);
    StartBtn->SetUpPict(TPicture(image));
    StartBtn->SetDownPict(TPicture(image));
    if (StartBtn->Enabled()) {
        StartBtn->SetPicture(TPicture(image));
    }
    LanguageImage(languageBase + kStartOver, image);
    StartBtn->SetOverPict(TPicture(image));
}

void TMainForm::LanguageImage(int id, QImage& image) {
    if (startup_) {
        const auto found = startup_->languageImages.find(id);
        if (found != startup_->languageImages.end()) {
            image = std::move(found->second);
            startup_->languageImages.erase(found);
            return;
        }
    }
    pack.GetImage(id, image);
}

void TMainForm::SwitchLanguage(int base) {
    if (base == languageBase) {
        return;
    }
    // The argument of a negative status id is kept beside it, so the line is rebuilt in the
    // new language without reading it back out of the old caption.
    const std::string argument = lblStatus->Tag() < 0 ? lblStatus->TagArgument() : "";
    languageBase = base;
    ApplyLanguage(argument);
}

void TMainForm::engBtnClick() {
    SwitchLanguage(engBtn->Tag());
}

void TMainForm::secondlangBtnClick() {
    SwitchLanguage(secondlangBtn->Tag());
}
