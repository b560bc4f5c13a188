#pragma once
// TLabel: a line of text drawn over whatever lies beneath it (it has no background), in the
// form's font and colour, left- or right-aligned at the top of its rectangle. It is also the
// label an update pass reports to: caption, status id (the form's Tag) and its argument.
//
// A label takes no mouse presses: they reach the window beneath, which decides about dragging.
// Main thread only.

#include <QColor>
#include <QWidget>

#include <string>

#include "update/Controls.h"

class TLabel : public QWidget, public ILabel {
    Q_OBJECT

public:
    explicit TLabel(QWidget* parent = nullptr);

    // The caption is drawn as plain text: no markup, no mnemonics.
    void SetCaption(const std::string& text) override;
    std::string Caption() const override;
    void SetTag(int tag) override { tag_ = tag; }
    int Tag() const override { return tag_; }
    void SetTagArgument(const std::string& argument) override { argument_ = argument; }
    std::string TagArgument() const override { return argument_; }
    void SetShown(bool shown) override { setVisible(shown); }

    const QString& Text() const { return caption_; }
    void SetColour(QColor colour);
    QColor Colour() const { return colour_; }
    void SetAlignRight(bool right);
    // Only the face changes; the pixel height and the other font properties stay.
    void SetFace(const QString& face);
    QString Face() const { return font().family(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString caption_;
    QColor colour_{Qt::black};
    bool alignRight_ = false;
    int tag_ = 0;
    std::string argument_;
};
