/*
 * Talks to the worker over a local socket in terminator-delimited JSON frames. Reads accumulate in
 * buffer, from which reply() cuts one frame at a time, so a later frame waits there for the next
 * call. replyTo() keeps calling reply() and sets other keys' frames aside in skipped; call() pairs
 * send() with either. Every call needs a successful connect() first, since only connect() creates
 * sock.
 */
#include "WorkerClient.h"

#include "common/protocol/LocalName.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QThread>

#include <algorithm>

namespace kolvtest {

// Spelled out rather than taken from the protocol code, so the worker's framing is checked on its own.
const QByteArray kTerminator("#brenkend\n");

QByteArray request(const QString &type, const QString &key, const QJsonObject &data)
{
    const QJsonObject o{{"type", type}, {"key", key}, {"data", data}};
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

WorkerClient::WorkerClient(int replyMs, int connectMs) : replyMs(replyMs), connectMs(connectMs) {}

bool WorkerClient::connect(const QString &idx)
{
    return connect(idx, connectMs);
}

// Each attempt uses a fresh socket, waits 500 ms for the connection and pauses 100 ms before the
// next, until timeoutMs has passed.
bool WorkerClient::connect(const QString &idx, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    buffer.clear(); // a new connection carries nothing of the last one
    while (t.elapsed() < timeoutMs) {
        sock.reset(new QLocalSocket);
        sock->connectToServer(localServerName(idx));
        if (sock->waitForConnected(500))
            return true;
        QThread::msleep(100);
    }
    return false;
}

void WorkerClient::send(const QByteArray &payload, bool terminate)
{
    sock->write(terminate ? payload + kTerminator : payload);
    sock->waitForBytesWritten(2000);
}

QJsonObject WorkerClient::reply()
{
    return reply(replyMs);
}

QJsonObject WorkerClient::reply(int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    // A negative timeout waits without limit, yet the loop still stops once the socket is
    // disconnected and nothing is left to read.
    while (buffer.indexOf(kTerminator) < 0 && (timeoutMs < 0 || t.elapsed() < timeoutMs)) {
        if (sock->state() != QLocalSocket::ConnectedState && sock->bytesAvailable() == 0)
            break;
        sock->waitForReadyRead(100);
        buffer += sock->readAll();
    }
    const int end = buffer.indexOf(kTerminator);
    // A timeout, a closed connection and a frame that is not a JSON object all give an empty
    // object.
    if (end < 0)
        return QJsonObject();
    const QByteArray frame = buffer.left(end);
    buffer.remove(0, end + kTerminator.size());
    return QJsonDocument::fromJson(frame).object();
}

QJsonObject WorkerClient::replyTo(const QString &key)
{
    return replyTo(key, replyMs);
}

QJsonObject WorkerClient::replyTo(const QString &key, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    for (;;) {
        // The time left is clamped at zero, since a negative value would mean waiting forever;
        // with zero, only frames already in buffer are returned.
        const qint64 left = timeoutMs < 0 ? -1 : std::max<qint64>(0, timeoutMs - t.elapsed());
        const QJsonObject r = reply(int(left));
        if (r.isEmpty() || r.value(QStringLiteral("key")).toString() == key)
            return r;
        skipped << r;
    }
}

QJsonObject WorkerClient::call(const QByteArray &payload)
{
    return call(payload, replyMs);
}

QJsonObject WorkerClient::call(const QByteArray &payload, int timeoutMs)
{
    send(payload);
    // The key is read back from the payload; without a non-empty string key, the next reply of any
    // key is taken.
    const QJsonValue key = QJsonDocument::fromJson(payload).object().value(QStringLiteral("key"));
    if (key.isString() && !key.toString().isEmpty())
        return replyTo(key.toString(), timeoutMs);
    return reply(timeoutMs);
}

QJsonObject WorkerClient::call(const QJsonObject &req)
{
    return call(req, replyMs);
}

QJsonObject WorkerClient::call(const QJsonObject &req, int timeoutMs)
{
    return call(QJsonDocument(req).toJson(QJsonDocument::Compact), timeoutMs);
}

} // namespace kolvtest
