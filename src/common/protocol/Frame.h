// Frames on the worker socket: one JSON payload followed by "#brenkend\n".
#pragma once

#include <QByteArray>
#include <QList>
#include <QtGlobal>

class QIODevice;

constexpr char kFrameTerminator[] = "#brenkend\n";
constexpr int kFrameTerminatorSize = 10;

// Removes the first frame and its terminator from buffer and returns its payload.
// No terminator: returns empty and leaves buffer unchanged. A terminator at the
// start yields an empty payload (and is removed).
QByteArray takeFrame(QByteArray& buffer);

// Cuts the frames out of one connection's stream of received bytes. Each feed searches only the
// new bytes (and a terminator's worth before them), so a slow client does not make every read
// rescan its whole buffer.
class FrameCutter
{
public:
    // Appends bytes; the payloads of the frames they complete, in order (a bare terminator
    // carries no frame).
    QList<QByteArray> feed(const QByteArray& bytes);
    // Bytes received after the last terminator.
    int pending() const { return buffer.size(); }

private:
    QByteArray buffer;
};

// payload + terminator.
QByteArray packFrame(const QByteArray& payload);

// Writes all size bytes; false on the first negative write result.
bool writeFully(QIODevice* dev, const char* data, qint64 size);
inline bool writeFully(QIODevice* dev, const QByteArray& bytes) { return writeFully(dev, bytes.constData(), bytes.size()); }
