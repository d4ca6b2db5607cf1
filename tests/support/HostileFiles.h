// Files turned against the worker: images whose headers declare far more pixels than their few
// bytes hold, a link that keeps changing what it points at, and edits that hide behind old time stamps.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <thread>

namespace kolvtest {

// A JPEG of noise whose frame header is rewritten to declare width x height (a decoder would
// allocate the whole declared image and fill what the data lacks).
QByteArray jpegDeclaring(int width, int height);

// A real grey PNG of width x height, deflated (a 10000 x 10000 one is about 100 KB).
QByteArray greyPng(int width, int height);

// A 24-bit BMP header declaring width x height with no pixel data behind it.
QByteArray bmpDeclaring(int width, int height);

// Writes bytes to path and gives it the modification time, to the nanosecond, that timeOf had
// before (path itself when empty): an edit that a look at the time stamp cannot see.
bool writeKeepingTime(const QString &path, const QByteArray &bytes, const QString &timeOf = QString());

// While alive, a thread re-points the link at path between target a and target b, each switch
// one atomic rename. The link points at a when the constructor returns.
class LinkFlipper
{
public:
    LinkFlipper(const QString &path, const QString &a, const QString &b);
    ~LinkFlipper();

private:
    std::atomic<bool> stop{false};
    std::thread thread;
};

} // namespace kolvtest
