// A client on the worker's local socket that speaks the real frames.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLocalSocket>
#include <QString>

#include <memory>

namespace kolvtest {

// The frame terminator, as the tests spell it.
extern const QByteArray kTerminator;

// {type, key, data} as compact JSON, without the frame terminator.
QByteArray request(const QString &type, const QString &key, const QJsonObject &data = QJsonObject());

// One connection: writes frames, reads replies frame by frame.
class WorkerClient
{
public:
    // replyMs: how long reply() and call() wait by default (< 0: as long as the worker stays
    // connected); connectMs: how long connect() keeps trying by default.
    explicit WorkerClient(int replyMs = 180000, int connectMs = 20000);

    // Retries until the worker of index idx listens.
    bool connect(const QString &idx = QStringLiteral("1"));
    bool connect(const QString &idx, int timeoutMs);

    // Writes payload, followed by the frame terminator unless terminate is false.
    void send(const QByteArray &payload, bool terminate = true);

    // The next reply, or an empty object when none arrives in time or the worker went away.
    QJsonObject reply();
    QJsonObject reply(int timeoutMs);

    // One request and its reply.
    QJsonObject call(const QByteArray &payload);
    QJsonObject call(const QByteArray &payload, int timeoutMs);
    QJsonObject call(const QJsonObject &req);
    QJsonObject call(const QJsonObject &req, int timeoutMs);

    std::unique_ptr<QLocalSocket> sock;
    QByteArray buffer; // bytes read past the last reply

private:
    int replyMs;
    int connectMs;
};

} // namespace kolvtest
