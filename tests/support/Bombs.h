// Image files whose headers declare far more pixels than their few bytes hold.
#pragma once

#include <QByteArray>

namespace kolvtest {

// A JPEG of noise whose frame header is rewritten to declare width x height (a decoder would
// allocate the whole declared image and fill what the data lacks).
QByteArray jpegDeclaring(int width, int height);

// A real grey PNG of width x height, deflated (a 10000 x 10000 one is about 100 KB).
QByteArray greyPng(int width, int height);

// A 24-bit BMP header declaring width x height with no pixel data behind it.
QByteArray bmpDeclaring(int width, int height);

} // namespace kolvtest
