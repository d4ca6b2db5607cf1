#include "orna/Core/Server/Server.h"

#include "common/protocol/Frame.h"
#include "orna/Core/Server/FreedMemory.h"

#include <QDebug>
#include <QFileInfo>
#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

const char kConnProperty[] = "ConnId";

// Half the descriptors: the rest stays for the listener, the log, the photos and the kits.
int connectionBound()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 4096;
    return int(std::max<rlim_t>(1, std::min<rlim_t>(limit.rlim_cur, 1 << 20) / 2));
}

// True when fewer than two descriptors are free: one for listening and one for the next accept.
bool descriptorsShort()
{
    const int a = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int b = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (const int fd : {a, b})
        if (fd >= 0)
            ::close(fd);
    return a < 0 || b < 0;
}

// Closes at once, whatever waits to be written, and deletes it later.
void discard(QIODevice* dev)
{
    if (auto* local = qobject_cast<QLocalSocket*>(dev))
        local->abort();
    else if (auto* tcp = qobject_cast<QTcpSocket*>(dev))
        tcp->abort();
    dev->deleteLater();
}

} // namespace

Server* Server::instance()
{
    static Server server;
    return &server;
}

Server::Server(QObject* parent)
    : QObject(parent)
    , maxConns(connectionBound())
{
    qRegisterMetaType<SockPackage>("SockPackage");
    m_router = new Router;
    connect(this, &Server::route, m_router, &Router::route);
    connect(this, &Server::closed, m_router, &Router::onClosed);
    connect(m_router, &Router::dropped, this, &Server::onDone);
    connect(m_router, &Router::weighed, this, &Server::onWeighed);
    connect(m_router, &Router::answer, this, &Server::sendData);
    ticker = new QTimer(this);
    connect(ticker, &QTimer::timeout, this, &Server::onTick);
    relisten = new QTimer(this);
    relisten->setSingleShot(true);
    connect(relisten, &QTimer::timeout, this, &Server::listenAgain);
    setStallMs(kStallMs);
}

Server::~Server()
{
    delete m_router;
    // Closing removes the socket file by name: do it while the lock still keeps a successor out,
    // or the removal could hit the successor's fresh socket.
    for (const Conn& conn : qAsConst(buffers))
        if (conn.dev)
            conn.dev->disconnect(this); // no slot of a half-destroyed server runs for them
    delete localServer;
    localServer = nullptr;
}

void Server::setStallMs(int ms)
{
    stallMs = ms;
    // Also watches the listener: a second at most, so a worker is never deaf for long.
    ticker->start(std::max(1, std::min(1000, ms / 4)));
}

bool Server::listenLocal(const QString& name)
{
    {
        QLocalSocket probe;
        probe.connectToServer(name, QIODevice::ReadWrite);
        if (probe.waitForConnected(500)) {
            qWarning() << "Local Server existed" << name;
            return false;
        }
    }
    // The lock closes the gap between two workers that both found nobody answering.
    // A lock left by a dead process is taken over; a live holder keeps it for good.
    auto lockFile = std::make_unique<QLockFile>(name + QStringLiteral(".lock"));
    lockFile->setStaleLockTime(0);
    if (!lockFile->tryLock(0)) {
        if (lockFile->error() == QLockFile::LockFailedError)
            qWarning() << "Local Server existed" << name;
        else // nobody holds it: the folder is missing or not writable
            qCritical() << "Lcoal Server listen failed"
                        << QStringLiteral("lock file %1 not usable").arg(name + QStringLiteral(".lock"));
        return false;
    }

    localServer = new QLocalServer(this);
    localServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(localServer, &QLocalServer::newConnection, this, &Server::onLocalNewConnect);
    QLocalServer::removeServer(name);
    const bool ok = localServer->listen(name);
    if (ok) {
        lock = std::move(lockFile);
        localName = name;
        qInfo() << "Lcoal Server listen as" << name;
    } else {
        qCritical() << "Lcoal Server listen failed" << localServer->errorString();
    }
    return ok;
}

void Server::watchListener()
{
    if (!localServer || localName.isEmpty() || deaf)
        return;
    // When an accept fails (at the descriptor limit, for one) QLocalServer closes its listener and
    // removes the socket file, yet isListening() still holds (and socketDescriptor() would crash):
    // the file tells.
    const bool closed = !localServer->isListening();
    if (!closed && QFileInfo(localName).exists())
        return;
    deaf = true;
    if (closed) {
        qCritical() << "Lcoal Server listen failed" << localServer->errorString();
    } else if (localServer->errorString().isEmpty()) {
        qCritical() << "Local Server socket file gone" << localName;
    } else {
        qCritical() << "Local Server accept failed" << localServer->errorString();
        // Out of descriptors below the bound: the bound comes down to one fewer connection than now
        // (the one idle the longest gives way, now or once one is idle), so that a descriptor stays
        // free for the next accept.
        if (descriptorsShort() && !buffers.isEmpty()) {
            maxConns = std::max(1, int(buffers.size()) - 1);
            qWarning() << "Descriptors short at" << buffers.size() << "connections, bound lowered to" << maxConns;
            trimToBound();
        }
    }
    localServer->close();
    listenAgain();
}

void Server::listenAgain()
{
    // The lock is still ours, so the name is too.
    QLocalServer::removeServer(localName);
    if (localServer->listen(localName)) {
        deaf = false;
        relisten->setInterval(0);
        qInfo() << "Lcoal Server listen as" << localName;
        return;
    }
    if (relisten->interval() == 0)
        qCritical() << "Lcoal Server listen failed" << localServer->errorString();
    // Descriptors may take a while to come free: try again, less often as it goes on.
    relisten->start(std::min(1000, std::max(50, relisten->interval() * 2)));
}

bool Server::listenTcp(int port)
{
    if (port < 1024 || port > 65535) {
        qWarning() << "Invalid port" << port;
        return false;
    }
    if (!tcpServer) {
        tcpServer = new QTcpServer(this);
        connect(tcpServer, &QTcpServer::newConnection, this, &Server::onTcpNewConnect);
    }
    // Loopback only: the protocol has no authentication.
    if (!tcpServer->listen(QHostAddress::LocalHost, quint16(port))) {
        qCritical() << "Tcp Server listen failed on" << port << tcpServer->errorString();
        return false;
    }
    qInfo() << "Tcp Server listen on" << port;
    return true;
}

bool Server::admit()
{
    if (buffers.size() < maxConns) {
        evicting = false;
        refusing = false;
        return true;
    }
    // Every connection holds a descriptor, so their number is bounded. The connection idle the
    // longest gives way to a newcomer; one waiting for its reply never does (its request would be
    // lost), so when every one waits the newcomer is the one closed.
    while (!buffers.isEmpty() && buffers.size() >= maxConns) {
        const quint64 id = idlest();
        if (!id) {
            if (!refusing)
                qWarning() << "Connections at" << maxConns << "all wait for a reply, close the new one";
            refusing = true;
            return false;
        }
        if (!evicting)
            qWarning() << "Connections at" << maxConns << "close the one idle longest" << id;
        evicting = true;
        drop(id);
    }
    return true;
}

quint64 Server::idlest() const
{
    quint64 found = 0;
    qint64 foundIdle = -1;
    for (auto it = buffers.constBegin(); it != buffers.constEnd(); ++it) {
        if (it->queued > 0)
            continue; // waits for a reply: not idle
        const qint64 idle = it->lastActive.elapsed();
        if (idle > foundIdle) {
            found = it.key();
            foundIdle = idle;
        }
    }
    return found;
}

void Server::trimToBound()
{
    while (buffers.size() > maxConns) {
        const quint64 id = idlest();
        if (!id)
            return; // they all wait: one goes once answered
        drop(id);
    }
}

quint64 Server::accept(QIODevice* dev)
{
    const quint64 id = ++lastId;
    dev->setProperty(kConnProperty, id);
    Conn& conn = buffers[id];
    conn.dev = dev;
    conn.lastActive.start();
    connect(dev, &QIODevice::readyRead, this, &Server::onReadReady);
    return id;
}

quint64 Server::connOf(QObject* obj) const
{
    if (!obj)
        return 0;
    const quint64 id = obj->property(kConnProperty).toULongLong();
    const auto it = buffers.constFind(id);
    if (it == buffers.constEnd() || it->dev != obj)
        return 0;
    return id;
}

void Server::drop(quint64 id)
{
    const auto it = buffers.find(id);
    if (it == buffers.end())
        return;
    QIODevice* dev = it->dev;
    const qint64 unfinished = it->frames.pending();
    pendingTotal -= unfinished;
    queuedTotal -= it->queued;
    buffers.erase(it);
    returnFreedMemory(unfinished);
    // What it left waiting can reach nobody: it is let go without being worked.
    emit closed(id);
    if (!dev)
        return;
    dev->disconnect(this);
    discard(dev);
}

void Server::onLocalNewConnect()
{
    QLocalSocket* sock = localServer ? localServer->nextPendingConnection() : nullptr;
    if (!sock)
        return;
    if (!admit()) {
        discard(sock);
        return;
    }
    connect(sock, &QLocalSocket::disconnected, this, &Server::onLocalDisconnected);
    qInfo() << "New LocalSocket Connect";
    accept(sock);
}

void Server::onTcpNewConnect()
{
    QTcpSocket* sock = tcpServer ? tcpServer->nextPendingConnection() : nullptr;
    if (!sock)
        return;
    if (!admit()) {
        discard(sock);
        return;
    }
    sock->setProperty("PeerAddr", sock->peerAddress().toString());
    sock->setProperty("PeerPort", sock->peerPort());
    connect(sock, &QTcpSocket::disconnected, this, &Server::onTcpDisconnected);
    qInfo() << "New Tcp Connect From" << sock->peerAddress().toString() << "on Port" << sock->peerPort();
    accept(sock);
}

void Server::onLocalDisconnected()
{
    const quint64 id = connOf(sender());
    if (!id || !qobject_cast<QLocalSocket*>(sender()))
        return;
    drop(id);
    qInfo() << "LocalSocket Disconnect";
}

void Server::onTcpDisconnected()
{
    QObject* sock = sender();
    const quint64 id = connOf(sock);
    if (!id || !qobject_cast<QTcpSocket*>(sock))
        return;
    qInfo() << "Tcp Disconnect, From" << sock->property("PeerAddr").toString() << "On Port"
            << sock->property("PeerPort").toUInt();
    drop(id);
}

void Server::onTick()
{
    watchListener();
    trimToBound();
    QList<quint64> stalled;
    for (auto it = buffers.constBegin(); it != buffers.constEnd(); ++it)
        if (it->frames.pending() > 0 && it->lastActive.hasExpired(stallMs))
            stalled << it.key();
    for (const quint64 id : qAsConst(stalled)) {
        qWarning() << "Partial frame idle over" << stallMs << "ms, close connection" << id;
        drop(id);
    }
}

void Server::onReadReady()
{
    const quint64 id = connOf(sender());
    if (!id)
        return;
    QList<QByteArray> frames;
    {
        Conn& conn = buffers[id];
        const QByteArray chunk = conn.dev->readAll();
        if (chunk.isEmpty())
            return;
        conn.lastActive.start();
        const int before = conn.frames.pending();
        frames = conn.frames.feed(chunk);
        pendingTotal += conn.frames.pending() - before;
        if (conn.frames.pending() > kMaxBuffer) {
            qWarning() << "Receive buffer over" << kMaxBuffer << "bytes without a frame end, close connection" << id;
            drop(id);
            return;
        }
    }
    if (!boundPendingTotal(id))
        return;
    // Frames wait for the one face-analysis thread: neither a client nor all of them together may
    // pile them up without bound.
    for (const QByteArray& frame : frames) {
        if (!addQueued(id, frame.size()))
            return;
        emit route(frame, id);
    }
}

bool Server::addQueued(quint64 sock, qint64 bytes)
{
    const auto it = buffers.find(sock);
    if (it == buffers.end())
        return false;
    it->queued += bytes;
    queuedTotal += bytes;
    if (it->queued > kMaxBuffer) {
        qWarning() << "Queued requests over" << kMaxBuffer << "bytes, close connection" << sock;
        drop(sock);
        return false;
    }
    return closeLargestWhileOver(queuedTotal, maxQueuedTotal, "Queued requests", sock,
                                 [](const Conn& c) { return c.queued; });
}

bool Server::closeLargestWhileOver(const qint64& total, qint64 bound, const char* what, quint64 reader,
                                   const std::function<qint64(const Conn&)>& held)
{
    // The one holding the most gives way, whoever read or sent last.
    while (total > bound) {
        quint64 most = 0;
        qint64 mostBytes = 0;
        for (auto c = buffers.constBegin(); c != buffers.constEnd(); ++c) {
            if (held(*c) > mostBytes) {
                most = c.key();
                mostBytes = held(*c);
            }
        }
        if (!most)
            break; // nothing left to close
        qWarning() << what << "over" << bound << "bytes in all, close connection" << most << "holding" << mostBytes;
        drop(most);
        if (most == reader)
            return false;
    }
    return true;
}

void Server::onWeighed(quint64 sock, qint64 bytes)
{
    // The parsed request costs more than its frame: counted against the same bounds.
    addQueued(sock, bytes);
}

bool Server::boundPendingTotal(quint64 reader)
{
    // Each connection's unfinished frame is bounded, and so is their sum.
    return closeLargestWhileOver(pendingTotal, maxPendingTotal, "Unfinished frames", reader,
                                 [](const Conn& c) { return qint64(c.frames.pending()); });
}

void Server::onDone(quint64 sock, qint64 bytes)
{
    const auto it = buffers.find(sock);
    if (it == buffers.end())
        return;
    const qint64 freed = std::min(bytes, it->queued);
    it->queued -= freed;
    queuedTotal -= freed;
}

void Server::write(quint64 id, const QByteArray& frame)
{
    const auto it = buffers.find(id);
    if (it == buffers.end() || !it->dev)
        return;
    QIODevice* dev = it->dev;
    it->lastActive.start();
    // Replies to a client that does not read them wait here, in the worker's memory.
    if (dev->bytesToWrite() + frame.size() > kMaxBuffer) {
        qWarning() << "Unsent replies over" << kMaxBuffer << "bytes, close connection" << id;
        drop(id);
        return;
    }
    writeFully(dev, frame);
}

void Server::sendData(const QByteArray& pkg, quint64 sock)
{
    if (sock && !buffers.contains(sock))
        return; // the connection of the request is gone
    const QByteArray frame = packFrame(pkg);
    if (sock) {
        write(sock, frame);
        return;
    }
    for (const quint64 id : buffers.keys())
        write(id, frame);
}
