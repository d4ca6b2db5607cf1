/*
 * Cuts and builds terminator-delimited frames and writes whole buffers to a device. takeFrame and
 * FrameCutter::feed are two ways to split received bytes: the first takes one frame at a time, the
 * second all of them at once.
 */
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

QList<QByteArray> FrameCutter::feed(const QByteArray& bytes)
{
    QList<QByteArray> frames;
    if (bytes.isEmpty())
        return frames;
    const QByteArray terminator = QByteArray::fromRawData(kFrameTerminator, kFrameTerminatorSize);
    // Steps back up to nine old bytes so a terminator split across two feeds is still found; e.g.
    // an old tail "#brenk" plus new "end\n".
    const int from = qMax(0, buffer.size() - (kFrameTerminatorSize - 1));
    // The buffer grows in place and is cut once per feed.
    buffer.append(bytes);
    int start = 0;
    for (int at; (at = buffer.indexOf(terminator, qMax(from, start))) >= 0; start = at + kFrameTerminatorSize) {
        // Two terminators in a row yield no empty payload here, unlike takeFrame.
        if (at > start)
            frames.append(buffer.mid(start, at - start));
    }
    // Drops the consumed frames in one cut; bytes after the last terminator stay for the next
    // feed.
    if (start > 0)
        buffer.remove(0, start);
    return frames;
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
