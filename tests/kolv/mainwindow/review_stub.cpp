// A stand-in worker for the main-window tests: answers "PhotoReview" like the worker does, from the
// photo's own files, so a test decides each outcome:
//   <photo>.detail present: the review fails with ErrEyeClosed and the file's text as detail;
//   <photo>.crash present: the bare reply of a worker that failed inside (131, no data);
//   otherwise it passes: the photo is copied to "%1/%2.jpg" (STUB_IMG_DIR, key) and that is the output.
// Environment: STUB_IMG_DIR (the console's image folder), STUB_LOG (one line per event:
// "start <pid>", "req <json>", "quit", "exit"), STUB_DELAY_MS (time before each reply).
#include "common/protocol/Frame.h"
#include "common/protocol/LocalName.h"
#include "common/protocol/ReviewRecords.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace {

void logLine(const QByteArray &line)
{
    QFile f(qEnvironmentVariable("STUB_LOG"));
    if (!f.fileName().isEmpty() && f.open(QIODevice::Append)) {
        f.write(line);
        f.write("\n");
    }
}

QByteArray review(const StReq_PhotoReview &req)
{
    if (QFileInfo::exists(req.data.img + QStringLiteral(".crash")))
        return packFrame(xpack::json_encode(StRepPackage(req.type, req.key, ErrImageNotProduced)));
    StRep_PhotoReview rep(req.key, ErrOk);
    rep.data.srcFile = req.data.img;
    QFile detail(req.data.img + QStringLiteral(".detail"));
    if (detail.open(QIODevice::ReadOnly)) {
        rep.setCode(ErrEyeClosed);
        rep.data.imgFile = req.data.img;
        rep.data.detail = QString::fromUtf8(detail.readAll());
    } else {
        const QString out = QStringLiteral("%1/%2.jpg").arg(qEnvironmentVariable("STUB_IMG_DIR"), req.key);
        QFile::remove(out);
        if (!QFile::copy(req.data.img, out))
            rep.setCode(ErrUnknown);
        rep.data.imgFile = out;
    }
    return packFrame(xpack::json_encode(rep));
}

void answer(QLocalSocket *sock, const QByteArray &payload)
{
    StReqPackage head;
    if (!xpack::json_decode(payload, head))
        return;
    if (head.type == QLatin1String(ServiceType::Quit)) {
        logLine("quit");
        QCoreApplication::quit();
        return;
    }
    StReq_PhotoReview req;
    if (head.type != QLatin1String(ServiceType::PhotoReview) || !xpack::json_decode(payload, req))
        return;
    logLine("req " + payload);
    const QByteArray frame = review(req);
    QPointer<QLocalSocket> guard(sock);
    QTimer::singleShot(qEnvironmentVariableIntValue("STUB_DELAY_MS"), sock, [guard, frame]() {
        if (guard) {
            writeFully(guard, frame);
            guard->flush();
        }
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
    logLine("start " + QByteArray::number(QCoreApplication::applicationPid()));
    const QString name = localServerName(idx);
    QLocalServer::removeServer(name);
    QLocalServer server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server.listen(name))
        return 1;
    QObject::connect(&server, &QLocalServer::newConnection, [&server]() {
        while (QLocalSocket *sock = server.nextPendingConnection()) {
            auto *buffer = new QByteArray;
            QObject::connect(sock, &QLocalSocket::readyRead, sock, [sock, buffer]() {
                buffer->append(sock->readAll());
                while (buffer->contains(kFrameTerminator))
                    answer(sock, takeFrame(*buffer));
            });
            // Its console has gone: so does the stand-in, so no test leaves a process behind.
            QObject::connect(sock, &QLocalSocket::disconnected, sock, [sock, buffer]() {
                delete buffer;
                sock->deleteLater();
                QCoreApplication::quit();
            });
        }
    });
    const int rc = app.exec();
    logLine("exit");
    return rc;
}
