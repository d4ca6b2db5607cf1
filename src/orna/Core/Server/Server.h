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
#include <memory>

class QIODevice;
class QLocalServer;
class QLockFile;
class QTcpServer;
class QTimer;

class Server : public QObject {
    Q_OBJECT
public:
    // A client that sends this much without a terminator, leaves this much of requests waiting, or
    // does not read this much of replies is closed.
    static constexpr qint64 kMaxBuffer = 64 * 1024 * 1024;
    // The unfinished frames of all connections together; past it the one holding the most is closed.
    static constexpr qint64 kMaxPendingTotal = 256 * 1024 * 1024;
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
    // A connection past this makes the one idle the longest give way; by default half the
    // descriptor limit, lowered when an accept fails for want of descriptors.
    int maxConnections() const { return maxConns; }
    // Tests set small bounds and a short stall.
    void setMaxConnections(int n) { maxConns = std::max(1, n); }
    void setMaxPendingTotal(qint64 bytes) { maxPendingTotal = bytes; }
    void setStallMs(int ms);

signals:
    void route(const QByteArray& pkg, quint64 sock);
    // A connection has gone; what it left waiting can reach nobody.
    void closed(quint64 sock);

public slots:
    // Frames pkg and writes it to connection sock while it is open; sock 0 writes to all.
    void sendData(const QByteArray& pkg, quint64 sock);
    // A routed request of sock is answered or dropped: its frame's bytes no longer wait.
    void onDone(quint64 sock, qint64 bytes);

private slots:
    void onTcpNewConnect();
    void onReadReady();
    void onTcpDisconnected();
    void onLocalNewConnect();
    void onLocalDisconnected();
    void onTick();

private:
    struct Conn {
        QPointer<QIODevice> dev;
        FrameCutter frames;
        qint64 queued = 0; // bytes of its requests routed and not yet answered
        QElapsedTimer lastActive; // since bytes were last read from it or a reply written to it
    };

    void admit();
    quint64 idlest() const;
    void watchListener();
    quint64 accept(QIODevice* dev);
    quint64 connOf(QObject* obj) const;
    void write(quint64 id, const QByteArray& frame);
    void drop(quint64 id);
    // False when the reader's own connection was closed.
    bool boundPendingTotal(quint64 reader);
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
    bool evicting = false;     // a burst past maxConns is logged once
    bool deaf = false;         // a listen failure is logged once until listening again
};
