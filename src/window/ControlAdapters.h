#pragma once
// The skin's controls as the controls an update pass reports to: the image progress bar as
// IProgressBar, the image button as IButton. Each adapter borrows its control; both live as
// long as the window. Main thread only.

#include "skin/ALProgressBar.h"
#include "skin/ImgBtn.h"
#include "update/Controls.h"

class BarControl : public IProgressBar {
public:
    explicit BarControl(TALProgressBar* bar) : bar_(bar) {}
    void SetPosition(int64_t position) override { bar_->SetPosition(position); }
    void SetMax(int64_t max) override { bar_->SetMax(max); }
    int64_t Position() const override { return bar_->Position(); }
    int64_t Max() const override { return bar_->Max(); }

private:
    TALProgressBar* bar_;
};

class ButtonControl : public IButton {
public:
    explicit ButtonControl(TImgBtn* button) : button_(button) {}
    void SetEnabled(bool enabled) override { button_->SetEnabled(enabled); }

private:
    TImgBtn* button_;
};
