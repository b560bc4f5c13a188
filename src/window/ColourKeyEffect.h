#pragma once
// ColourKeyEffect: draws a control with its pure-white (#FFFFFF, opaque) pixels left out, so
// that the window's picture beneath shows through them. The launcher's skin keeps white out
// of its pictures for this reason; a skin that uses it makes holes on purpose.

#include <QGraphicsEffect>

class ColourKeyEffect : public QGraphicsEffect {
    Q_OBJECT

public:
    explicit ColourKeyEffect(QObject* parent = nullptr) : QGraphicsEffect(parent) {}

    // Makes every opaque pure-white pixel of `image` transparent; returns how many there were.
    static int KeyOutWhite(QImage& image);

protected:
    void draw(QPainter* painter) override;
};
