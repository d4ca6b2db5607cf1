// Decodes each frame's envelope in a thread of its own and dispatches it.
#pragma once

#include "common/protocol/SockPackage.h"

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>

class QThread;

class Router : public QObject {
    Q_OBJECT
public:
    // Values (members and array elements at any depth) a request's free data may hold; the few
    // settings a request may replace are far below it.
    static constexpr int kMaxDataValues = 4096;

    Router();
    ~Router() override;

    QThread* workThread() const { return thread; }

    // The types handed to the face-analysis thread, each with whether its worker reads the request's
    // "data" as a free map (filled in here from the one parse). The worker's main names them, so the
    // router knows no service; call it before the server listens.
    void setFaceServices(const QHash<QString, bool>& services);

    // What a routed request holds in memory while it waits: its frame's bytes and the free map
    // parsed from it (texts are UTF-16 there, and every entry has its own allocations).
    static qint64 weigh(const SockPackage& pkg);

signals:
    // "Hello": accepted, nothing is connected to it.
    void hello(const SockPackage& pkg, quint64 sock);
    // Every face-service type; connected to FaceCenter::work.
    void facework(const SockPackage& pkg, quint64 sock);
    // A frame that goes no further (no reply, or one from the router itself): it is off its
    // connection's queue (its size).
    void dropped(quint64 sock, qint64 bytes);
    // A request handed on holds this much beyond its frame's bytes (its parsed free map).
    void weighed(quint64 sock, qint64 bytes);
    // A reply the router gives itself: a request refused before it is queued.
    void answer(const QByteArray& reply, quint64 sock);
    // The connection has closed. Sent after everything routed for it, so it arrives after them.
    void closed(quint64 sock);
    // "Quit" has arrived; emitted from the router's thread before the event loop is asked to end.
    void quitting();

public slots:
    // One frame's payload and its connection serial.
    void route(const QByteArray& pkg, quint64 sock);
    void onClosed(quint64 sock);

private:
    using Signal = void (Router::*)(const SockPackage&, quint64);
    QThread* thread = nullptr;
    QMap<QString, Signal> routes;
    QSet<QString> freeDataTypes;
};
