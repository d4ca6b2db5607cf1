// The worker's local server: one receive buffer per connection, frames cut and routed.
#pragma once

#include "common/protocol/Frame.h"
#include "orna/Core/Server/Router.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QIODevice;
class QLocalServer;
class QLockFile;
class QTcpServer;

class Server : public QObject {
    Q_OBJECT
public:
    // A client that sends this much without a terminator, or leaves this much of requests waiting,
    // is closed.
    static constexpr qint64 kMaxBuffer = 64 * 1024 * 1024;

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

private:
    struct Conn {
        QPointer<QIODevice> dev;
        FrameCutter frames;
        qint64 queued = 0; // bytes of its requests routed and not yet answered
    };

    quint64 accept(QIODevice* dev);
    quint64 connOf(QObject* obj) const;
    void drop(quint64 id);

    QTcpServer* tcpServer = nullptr;
    QLocalServer* localServer = nullptr;
    Router* m_router = nullptr;
    QHash<quint64, Conn> buffers;
    quint64 lastId = 0;
    std::unique_ptr<QLockFile> lock;
};
