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
    // Open connections beyond this are closed at once; by default half the descriptor limit.
    int maxConnections() const { return maxConns; }
    // Tests set a small bound and a short stall.
    void setMaxConnections(int n) { maxConns = n; }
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
        QElapsedTimer lastRead;
    };

    bool admit(QIODevice* dev);
    quint64 accept(QIODevice* dev);
    quint64 connOf(QObject* obj) const;
    void write(quint64 id, const QByteArray& frame);
    void drop(quint64 id);
    void listenAgain();

    QTcpServer* tcpServer = nullptr;
    QLocalServer* localServer = nullptr;
    Router* m_router = nullptr;
    QHash<quint64, Conn> buffers;
    quint64 lastId = 0;
    std::unique_ptr<QLockFile> lock;
    QString localName;
    QTimer* ticker = nullptr;
    int maxConns = 0;
    int stallMs = kStallMs;
    bool refusing = false; // a burst past maxConns is logged once
    bool deaf = false;     // a listen failure is logged once until listening again
};
