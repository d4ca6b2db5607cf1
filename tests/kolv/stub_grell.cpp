// A stand-in worker for the channel tests: listens where the worker listens, speaks the real frames,
// and misbehaves on demand. Controlled by the environment (the channel starts it with fixed arguments):
//   STUB_GRELL_LOG    file that gets one line per event (start, listen, frame <type> <key>, quit)
//   STUB_GRELL_MODE   normal | split | double | stale | miskey | hang | die | dieonce
//   STUB_GRELL_MARK   marker file of dieonce (die on the first request of the first run only)
//   STUB_GRELL_LISTEN_DELAY_MS  time taken before listening (a slow start)
#include "common/protocol/Frame.h"
#include "common/protocol/LocalName.h"
#include "common/protocol/ReviewRecords.h"

#include <QCoreApplication>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTextStream>
#include <QThread>

#include <unistd.h>

namespace {

void logLine(const QString &line)
{
    const QString path = qEnvironmentVariable("STUB_GRELL_LOG");
    if (path.isEmpty())
        return;
    QFile f(path);
    if (f.open(QIODevice::Append | QIODevice::Text)) {
        f.write(line.toUtf8());
        f.write("\n");
    }
}

QByteArray replyFrame(const StReq_PhotoReview &req, const QString &key)
{
    StRep_PhotoReview rep(key, ErrOk);
    rep.data.imgFile = req.data.img + QStringLiteral(".out.jpg");
    rep.data.srcFile = req.data.img;
    return packFrame(xpack::json_encode(rep));
}

void answer(QLocalSocket *sock, const QByteArray &payload, QString mode)
{
    StReqPackage head;
    if (!xpack::json_decode(payload, head))
        return;
    logLine(QStringLiteral("frame %1 %2").arg(head.type, head.key));
    if (head.type == QLatin1String(ServiceType::Quit)) {
        logLine(QStringLiteral("quit"));
        QCoreApplication::quit();
        return;
    }
    StReq_PhotoReview req;
    if (head.type != QLatin1String(ServiceType::PhotoReview) || !xpack::json_decode(payload, req))
        return;

    if (mode == QLatin1String("dieonce")) {
        QFile mark(qEnvironmentVariable("STUB_GRELL_MARK"));
        if (!mark.exists()) {
            mark.open(QIODevice::WriteOnly);
            mode = QStringLiteral("die");
        } else {
            mode = QStringLiteral("normal");
        }
    }
    const QByteArray frame = replyFrame(req, req.key);
    if (mode == QLatin1String("die")) {
        logLine(QStringLiteral("die"));
        ::_exit(3);
    } else if (mode == QLatin1String("hang")) {
        return;
    } else if (mode == QLatin1String("split")) {
        writeFully(sock, frame.left(7));
        sock->flush();
        QThread::msleep(200);
        writeFully(sock, frame.mid(7, 20));
        sock->flush();
        QThread::msleep(200);
        writeFully(sock, frame.mid(27));
    } else if (mode == QLatin1String("double")) {
        writeFully(sock, frame + frame);
    } else if (mode == QLatin1String("stale")) {
        writeFully(sock, replyFrame(req, QStringLiteral("stale") + req.key) + frame);
    } else if (mode == QLatin1String("miskey")) {
        writeFully(sock, replyFrame(req, QStringLiteral("other") + req.key));
    } else {
        writeFully(sock, frame);
    }
    sock->flush();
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
    const QString mode = qEnvironmentVariable("STUB_GRELL_MODE", QStringLiteral("normal"));
    logLine(QStringLiteral("start %1 %2").arg(QCoreApplication::applicationPid()).arg(app.arguments().mid(1).join(' ')));

    QThread::msleep(qEnvironmentVariableIntValue("STUB_GRELL_LISTEN_DELAY_MS"));
    const QString name = localServerName(idx);
    {
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(500)) {
            logLine(QStringLiteral("already served"));
            return 1;
        }
    }
    QLocalServer::removeServer(name);
    QLocalServer server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(name)) {
        logLine(QStringLiteral("listen failed"));
        return 1;
    }
    logLine(QStringLiteral("listen"));

    QObject::connect(&server, &QLocalServer::newConnection, [&server, mode]() {
        while (QLocalSocket *sock = server.nextPendingConnection()) {
            auto *buffer = new QByteArray;
            QObject::connect(sock, &QLocalSocket::readyRead, sock, [sock, buffer, mode]() {
                buffer->append(sock->readAll());
                while (buffer->contains(kFrameTerminator))
                    answer(sock, takeFrame(*buffer), mode);
            });
            QObject::connect(sock, &QLocalSocket::disconnected, sock, [sock, buffer]() {
                delete buffer;
                sock->deleteLater();
            });
        }
    });
    const int rc = app.exec();
    logLine(QStringLiteral("exit"));
    return rc;
}
