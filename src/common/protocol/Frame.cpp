#include "common/protocol/Frame.h"

#include <QIODevice>

QByteArray takeFrame(QByteArray& buffer)
{
    const int at = buffer.indexOf(QByteArray::fromRawData(kFrameTerminator, kFrameTerminatorSize));
    if (at < 0)
        return QByteArray();
    QByteArray frame = buffer.left(at);
    buffer.remove(0, at + kFrameTerminatorSize);
    return frame;
}

QByteArray packFrame(const QByteArray& payload)
{
    QByteArray frame;
    frame.reserve(payload.size() + kFrameTerminatorSize);
    frame.append(payload);
    frame.append(kFrameTerminator, kFrameTerminatorSize);
    return frame;
}

bool writeFully(QIODevice* dev, const char* data, qint64 size)
{
    if (!dev)
        return false;
    qint64 done = 0;
    while (done < size) {
        const qint64 n = dev->write(data + done, size - done);
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}
