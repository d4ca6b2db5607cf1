// The worker's local server: one receive buffer per connection, frames cut and routed.
#pragma once

#include "common/protocol/Frame.h"
#include "orna/Core/Server/Router.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <algorithm>
#include <functional>
#include <memory>

class QIODevice;
class QLocalServer;
class QLockFile;
class QTcpServer;
class QTimer;

class Server : public QObject {
    Q_OBJECT
public:
    // A client that sends this much without a terminator, leaves requests waiting that hold this
    // much (see Router::weigh), or does not read this much of replies is closed.
    static constexpr qint64 kMaxBuffer = 64 * 1024 * 1024;
    // The unfinished frames of all connections together; past it the one holding the most is closed.
    static constexpr qint64 kMaxPendingTotal = 256 * 1024 * 1024;
    // What the waiting requests of all connections hold together; past it the one holding the most
    // is closed.
    static constexpr qint64 kMaxQueuedTotal = 256 * 1024 * 1024;
    // A connection that stops in the middle of a frame for this long is closed.
    static constexpr int kStallMs = 5 * 60 * 1000;

    static Server* instance();

    explicit Server(QObject* parent = nullptr);
    ~Server() override;

    // Listens under name (a full path, see localServerName). False when another worker
    // answers there within 500 ms, holds the lock file beside it, or listening fails.
    bool listenLocal(const QString& name);
    // Loopback only; the worker itself never calls it.
    bool listenTcp(int port);

    Router* router() const { return m_router; }

    // Number of open connections (for tests and diagnostics).
    int connectionCount() const { return buffers.size(); }
    // At this many, a newcomer makes the connection idle the longest give way; when every one waits
    // for its reply, the newcomer is closed instead. By default half the descriptor limit, lowered
    // when an accept fails for want of descriptors.
    int maxConnections() const { return maxConns; }
    // Tests set small bounds and a short stall.
    void setMaxConnections(int n) { maxConns = std::max(1, n); }
    void setMaxPendingTotal(qint64 bytes) { maxPendingTotal = bytes; }
    void setMaxQueuedTotal(qint64 bytes) { maxQueuedTotal = bytes; }
    void setStallMs(int ms);

signals:
    void route(const QByteArray& pkg, quint64 sock);
    // A connection has gone; what it left waiting can reach nobody.
    void closed(quint64 sock);

public slots:
    // Frames pkg and writes it to connection sock while it is open; sock 0 writes to all.
    void sendData(const QByteArray& pkg, quint64 sock);
    // A routed request of sock is answered or dropped: what it held (its frame's bytes, or its
    // weight once the router weighed it) no longer waits.
    void onDone(quint64 sock, qint64 bytes);

private slots:
    void onTcpNewConnect();
    void onReadReady();
    void onTcpDisconnected();
    void onLocalNewConnect();
    void onLocalDisconnected();
    void onTick();
    void onWeighed(quint64 sock, qint64 bytes);

private:
    struct Conn {
        QPointer<QIODevice> dev;
        FrameCutter frames;
        qint64 queued = 0; // what its requests routed and not yet answered hold
        QElapsedTimer lastActive; // since bytes were last read from it or a reply written to it
    };

    // False when the newcomer must be closed: at the bound with every connection waiting.
    bool admit();
    // The connection idle the longest of those not waiting for a reply; 0 when every one waits.
    quint64 idlest() const;
    // Closes idle connections while more are open than the bound allows.
    void trimToBound();
    void watchListener();
    quint64 accept(QIODevice* dev);
    quint64 connOf(QObject* obj) const;
    void write(quint64 id, const QByteArray& frame);
    void drop(quint64 id);
    // False when the reader's own connection was closed.
    bool boundPendingTotal(quint64 reader);
    // Adds bytes to what sock's waiting requests hold and keeps both bounds; false when sock was closed.
    bool addQueued(quint64 sock, qint64 bytes);
    // While total is over bound, closes the connection holding the most by held, logged as what;
    // false when reader's own connection was closed.
    bool closeLargestWhileOver(const qint64& total, qint64 bound, const char* what, quint64 reader,
                               const std::function<qint64(const Conn&)>& held);
    void listenAgain();

    QTcpServer* tcpServer = nullptr;
    QLocalServer* localServer = nullptr;
    Router* m_router = nullptr;
    QHash<quint64, Conn> buffers;
    quint64 lastId = 0;
    std::unique_ptr<QLockFile> lock;
    QString localName;
    QTimer* ticker = nullptr;
    QTimer* relisten = nullptr; // retries a failed listen, backing off
    int maxConns = 0;
    int stallMs = kStallMs;
    qint64 maxPendingTotal = kMaxPendingTotal;
    qint64 pendingTotal = 0;   // bytes of unfinished frames over all connections
    qint64 maxQueuedTotal = kMaxQueuedTotal;
    qint64 queuedTotal = 0;    // what the waiting requests of all connections hold
    bool evicting = false;     // a burst past maxConns is logged once
    bool refusing = false;     // so is a burst of newcomers closed because every connection waits
    bool deaf = false;         // a listen failure is logged once until listening again
};
