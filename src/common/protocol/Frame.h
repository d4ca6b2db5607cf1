// Frames on the worker socket: one JSON payload followed by "#brenkend\n".
#pragma once

#include <QByteArray>
#include <QtGlobal>

class QIODevice;

constexpr char kFrameTerminator[] = "#brenkend\n";
constexpr int kFrameTerminatorSize = 10;

// Removes the first frame and its terminator from buffer and returns its payload.
// No terminator: returns empty and leaves buffer unchanged. A terminator at the
// start yields an empty payload (and is removed).
QByteArray takeFrame(QByteArray& buffer);

// payload + terminator.
QByteArray packFrame(const QByteArray& payload);

// Writes all size bytes; false on the first negative write result.
bool writeFully(QIODevice* dev, const char* data, qint64 size);
inline bool writeFully(QIODevice* dev, const QByteArray& bytes) { return writeFully(dev, bytes.constData(), bytes.size()); }
