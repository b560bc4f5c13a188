/*
 * A transparent text widget. Every setter stores its value and calls update(), and paintEvent
 * draws the caption in the widget's own font with the stored colour and alignment. The ILabel tag
 * and argument are only stored for the update pass.
 */
#include "window/Label.h"

#include <QPainter>

TLabel::TLabel(QWidget* parent) : QWidget(parent) {
    // Nothing of its own is painted behind the text.
    setAttribute(Qt::WA_NoSystemBackground);
    // With no fill and no system background, the pixels beneath stay visible around the glyphs.
    setAutoFillBackground(false);
}

void TLabel::SetCaption(const std::string& text) {
    const QString caption = QString::fromStdString(text);
    if (caption == caption_) {
        return;  // a pass repeats texts often; a repaint would show nothing new
    }
    caption_ = caption;
    update();
}

std::string TLabel::Caption() const {
    return caption_.toStdString();
}

void TLabel::SetColour(QColor colour) {
    colour_ = colour;
    update();
}

void TLabel::SetAlignRight(bool right) {
    alignRight_ = right;
    update();
}

void TLabel::SetFace(const QString& face) {
    QFont changed = font();
    // A single-entry family list replaces any fallback families the font had.
    changed.setFamilies({face});
    setFont(changed);
    update();
}

void TLabel::paintEvent(QPaintEvent*) {
    // An empty caption paints nothing at all, so the label is fully see-through.
    if (caption_.isEmpty()) {
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(colour_);
    painter.setFont(font());
    const int align = (alignRight_ ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignTop;
    // TextSingleLine treats line breaks as spaces, so a multi-line caption still draws on one
    // line.
    painter.drawText(rect(), align | Qt::TextSingleLine, caption_);
}
