// A stand-in worker for the console's tests: listens where the worker listens, speaks the real frames,
// answers "PhotoReview" from the photo's own files, and misbehaves on demand. The channel starts it
// with fixed arguments, so it is steered through the environment:
//   STUB_LOG     file that gets one line per event: "start <pid> <args>", "listen", "frame <type> <key>",
//                "req <json>" and "review <pid> <key>" (each review request), "die", "quit", "exit"
//   STUB_MODE    how each review is answered:
//                review  (default) from the photo's files, see below
//                split   the reply over three writes; double: the reply twice in one write
//                stale   another key's reply and then the awaited one in one write
//                miskey  only another key's reply; hang: no reply at all
//                die     the process ends on each review; dieonce: only on the first review of the
//                        first run (STUB_MARK names the marker file that tells the runs apart)
//                stuckonce  no reply on the first review of the first run, and a killed stand-in's
//                        socket keeps taking connections for about a second (as a worker's does
//                        while its other threads end)
//   STUB_LISTEN_DELAY_MS  time taken before listening (a slow start)
//   STUB_LISTEN_AFTER     a file whose existence it waits for before it looks at its name
//   STUB_DELAY_MS         time before each reply
//   STUB_IMG_DIR          the console's image folder, where a passed review's output photo goes
// In review mode the photo's own files decide:
//   <photo>.detail    fails with ErrEyeClosed and the file's text as detail
//   <photo>.crash     the bare reply of a worker that failed inside (131, no data)
//   <photo>.silent    no reply (a worker that stopped answering)
//   <photo>.othertype a reply with the request's key but of another service type
//   otherwise it passes: the photo is copied to "%1/%2.jpg" (STUB_IMG_DIR, key), or, without
//   STUB_IMG_DIR, the output named is "<photo>.out.jpg" and nothing is written.
// It holds the index's lock file as the worker does.
// The stand-in ends when a console that spoke to it disconnects, so no test leaves a process behind.
#include "common/protocol/Frame.h"
#include "common/protocol/LocalName.h"
#include "common/protocol/ReviewRecords.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <unistd.h>

namespace {

void logLine(const QByteArray &line)
{
    QFile f(qEnvironmentVariable("STUB_LOG"));
    if (!f.fileName().isEmpty() && f.open(QIODevice::Append)) {
        f.write(line);
        f.write("\n");
    }
}

bool photoSays(const StReq_PhotoReview &req, const char *what)
{
    return QFileInfo::exists(req.data.img + QLatin1Char('.') + QLatin1String(what));
}

QByteArray passFrame(const StReq_PhotoReview &req, const QString &key)
{
    StRep_PhotoReview rep(key, ErrOk);
    rep.data.srcFile = req.data.img;
    const QString imgDir = qEnvironmentVariable("STUB_IMG_DIR");
    if (imgDir.isEmpty()) {
        rep.data.imgFile = req.data.img + QStringLiteral(".out.jpg");
    } else {
        const QString out = QStringLiteral("%1/%2.jpg").arg(imgDir, key);
        QFile::remove(out);
        if (!QFile::copy(req.data.img, out))
            rep.setCode(ErrUnknown);
        rep.data.imgFile = out;
    }
    return packFrame(xpack::json_encode(rep));
}

// The reply the photo's files ask for; empty for none.
QByteArray review(const StReq_PhotoReview &req)
{
    if (photoSays(req, "silent"))
        return QByteArray();
    if (photoSays(req, "crash"))
        return packFrame(xpack::json_encode(StRepPackage(req.type, req.key, ErrImageNotProduced)));
    if (photoSays(req, "othertype"))
        return packFrame(xpack::json_encode(StRepPackage(QString::fromLatin1(ServiceType::PhotoDetect), req.key, ErrOk)));
    QFile detail(req.data.img + QStringLiteral(".detail"));
    if (detail.open(QIODevice::ReadOnly)) {
        StRep_PhotoReview rep(req.key, ErrEyeClosed);
        rep.data.srcFile = req.data.img;
        rep.data.imgFile = req.data.img;
        rep.data.detail = QString::fromUtf8(detail.readAll());
        return packFrame(xpack::json_encode(rep));
    }
    return passFrame(req, req.key);
}

void send(QLocalSocket *sock, const QByteArray &bytes)
{
    writeFully(sock, bytes);
    sock->flush();
}

void answer(QLocalSocket *sock, const QByteArray &payload, QString mode)
{
    StReqPackage head;
    if (!xpack::json_decode(payload, head))
        return;
    logLine(QStringLiteral("frame %1 %2").arg(head.type, head.key).toUtf8());
    if (head.type == QLatin1String(ServiceType::Quit)) {
        logLine("quit");
        QCoreApplication::quit();
        return;
    }
    StReq_PhotoReview req;
    if (head.type != QLatin1String(ServiceType::PhotoReview) || !xpack::json_decode(payload, req))
        return;
    logLine("req " + payload);
    logLine(QStringLiteral("review %1 %2").arg(QCoreApplication::applicationPid()).arg(req.key).toUtf8());

    if (mode == QLatin1String("dieonce") || mode == QLatin1String("stuckonce")) {
        QFile mark(qEnvironmentVariable("STUB_MARK"));
        mode = mark.exists() ? QStringLiteral("review") : mode.left(mode.size() - 4);
        if (!mark.exists())
            mark.open(QIODevice::WriteOnly);
    }
    if (mode == QLatin1String("stuck")) {
        // A child shares the listening socket and outlives this process by a second.
        const pid_t parent = ::getpid();
        if (::fork() == 0) {
            while (::getppid() == parent)
                ::usleep(20000);
            ::usleep(1000000);
            ::_exit(0);
        }
        return;
    }
    if (mode == QLatin1String("die")) {
        logLine("die");
        ::_exit(3);
    }
    if (mode == QLatin1String("hang"))
        return;

    const QByteArray frame = review(req);
    if (frame.isEmpty())
        return;
    if (mode == QLatin1String("split")) {
        send(sock, frame.left(7));
        QThread::msleep(200);
        send(sock, frame.mid(7, 20));
        QThread::msleep(200);
        send(sock, frame.mid(27));
        return;
    }
    QByteArray bytes = frame;
    if (mode == QLatin1String("double"))
        bytes = frame + frame;
    else if (mode == QLatin1String("stale"))
        bytes = passFrame(req, QStringLiteral("stale") + req.key) + frame;
    else if (mode == QLatin1String("miskey"))
        bytes = passFrame(req, QStringLiteral("other") + req.key);
    QPointer<QLocalSocket> guard(sock);
    QTimer::singleShot(qEnvironmentVariableIntValue("STUB_DELAY_MS"), sock, [guard, bytes]() {
        if (guard)
            send(guard, bytes);
    });
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QString idx = QStringLiteral("1");
    for (const QString &arg : app.arguments().mid(1)) {
        if (arg.startsWith(QLatin1String("--idx=")))
            idx = arg.mid(6);
    }
    const QString mode = qEnvironmentVariable("STUB_MODE", QStringLiteral("review"));
    logLine(QStringLiteral("start %1 %2").arg(QCoreApplication::applicationPid()).arg(app.arguments().mid(1).join(' ')).toUtf8());

    QThread::msleep(qEnvironmentVariableIntValue("STUB_LISTEN_DELAY_MS"));
    const QString after = qEnvironmentVariable("STUB_LISTEN_AFTER");
    while (!after.isEmpty() && !QFileInfo::exists(after))
        QThread::msleep(50);
    const QString name = localServerName(idx);
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(500)) {
            logLine("already served");
            return 1;
        }
    }
    QLockFile lock(localServerLockPath(idx));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        logLine("already served");
        return 1;
    }
    QLocalServer::removeServer(name);
    QLocalServer server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(name)) {
        logLine("listen failed");
        return 1;
    }
    logLine("listen");

    QObject::connect(&server, &QLocalServer::newConnection, [&server, mode]() {
        while (QLocalSocket *sock = server.nextPendingConnection()) {
            auto *buffer = new QByteArray;
            auto *spoke = new bool(false);
            QObject::connect(sock, &QLocalSocket::readyRead, sock, [sock, buffer, spoke, mode]() {
                buffer->append(sock->readAll());
                while (buffer->contains(kFrameTerminator)) {
                    *spoke = true;
                    answer(sock, takeFrame(*buffer), mode);
                }
            });
            // A console that has gone takes its stand-in along; a mere probe of the name does not.
            QObject::connect(sock, &QLocalSocket::disconnected, sock, [sock, buffer, spoke]() {
                if (*spoke)
                    QCoreApplication::quit();
                delete buffer;
                delete spoke;
                sock->deleteLater();
            });
        }
    });
    const int rc = app.exec();
    logLine("exit");
    return rc;
}
