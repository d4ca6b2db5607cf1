// A client on the worker's local socket that speaks the real frames.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QLocalSocket>
#include <QString>

#include "Wait.h"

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
    explicit WorkerClient(int replyMs = kNeverWithModelsMs, int connectMs = kNeverMs);

    // Retries until the worker of index idx listens.
    bool connect(const QString &idx = QStringLiteral("1"));
    bool connect(const QString &idx, int timeoutMs);

    // Writes payload, followed by the frame terminator unless terminate is false.
    void send(const QByteArray &payload, bool terminate = true);

    // The next reply, or an empty object when none arrives in time or the worker went away.
    QJsonObject reply();
    QJsonObject reply(int timeoutMs);

    // The next reply under key. Replies under other keys that come first (the late reply to a
    // request whose wait ran out) are moved to skipped, never taken for this one.
    QJsonObject replyTo(const QString &key);
    QJsonObject replyTo(const QString &key, int timeoutMs);

    // One request and its reply: the reply under the request's key when it has a non-empty one.
    QJsonObject call(const QByteArray &payload);
    QJsonObject call(const QByteArray &payload, int timeoutMs);
    QJsonObject call(const QJsonObject &req);
    QJsonObject call(const QJsonObject &req, int timeoutMs);

    std::unique_ptr<QLocalSocket> sock;
    QByteArray buffer; // bytes read past the last reply
    QList<QJsonObject> skipped; // replies that replyTo passed over

private:
    int replyMs;
    int connectMs;
};

} // namespace kolvtest
