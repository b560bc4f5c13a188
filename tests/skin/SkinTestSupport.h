#pragma once
// Image helpers for the skin's tests.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <string>
#include <vector>

// A frame of `size` whose colours depend on `index` and the position, and whose alpha depends
// on the position only (so all frames of one call share it). With `alpha`, some pixels are
// fully transparent yet keep colour bytes, which a careless codec would lose.
QImage PatternFrame(QSize size, int index, bool alpha);
std::vector<QImage> PatternFrames(QSize size, int count, bool alpha);

// A frame filled with one colour (ARGB32).
QImage SolidImage(QSize size, QRgb colour);

// Equal when both have the same size and the same straight ARGB value at every pixel; the
// failure names the first pixel that differs.
::testing::AssertionResult SamePixels(const QImage& expected, const QImage& actual);

// `image` as the bytes of an image file in `format` ("PNG", "BMP", ...).
QByteArray FileBytes(const QImage& image, const char* format);

// PNG data with 8-bit samples written by hand, for colour types Qt does not write (grey-scale
// with alpha): `samples` holds each row's bytes, without the filter byte.
QByteArray HandMadePng(QSize size, int colourType, const QByteArray& samples);

// A pixel as #AARRGGBB, for failure messages.
std::string Hex(QRgb pixel);

// `image` saved as PNG and read back, as a file on disk would give it.
QImage ThroughPng(const QImage& image);
