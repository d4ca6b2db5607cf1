#include "GrellChannel.h"

#include "common/protocol/Frame.h"
#include "common/protocol/LocalName.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QTimer>

#include <signal.h>

namespace {

// A reply never comes near this; a peer that sends more without a terminator is not a worker.
constexpr int kMaxReceiveBuffer = 64 * 1024 * 1024;

const char kInitFailed[] = "计算核心初始化失败，请联系管理员";

// A request under which the worker went away (died, or stopped answering) is sent once more to a
// new worker, then answered here: a photo that kills or hangs the worker would otherwise hold the
// review (and a batch) for good.
constexpr int kMaxSends = 2;

QByteArray quitFrame()
{
    return packFrame(xpack::json_encode(StReqPackage(QString::fromLatin1(ServiceType::Quit))));
}

} // namespace

GrellChannel::GrellChannel(int idx, const QString &program)
    : QThread(nullptr)
    , idx(idx)
    , serverName(localServerName(QString::number(idx)))
    , program(program.isEmpty() ? QCoreApplication::applicationDirPath() + QStringLiteral("/grell") : program)
{
    registerReviewRecordTypes();
    setObjectName(QStringLiteral("GrellThread-%1").arg(idx));
    moveToThread(this);
    start(QThread::InheritPriority);
}

GrellChannel::~GrellChannel()
{
    quit();
    wait();
}

void GrellChannel::run()
{
    QTimer timer;
    timer.start(3000);
    connect(&timer, &QTimer::timeout, this, &GrellChannel::open);

    socket = new QLocalSocket();
    connect(socket, &QLocalSocket::connected, this, &GrellChannel::onConnected);
    connect(socket, &QLocalSocket::disconnected, this, &GrellChannel::onDisConnected);
    connect(socket, &QLocalSocket::errorOccurred, this, &GrellChannel::onErrorOccurred);
    connect(socket, &QLocalSocket::readyRead, this, &GrellChannel::onReadReady);

    QTimer waitReply;
    waitReply.setSingleShot(true);
    connect(&waitReply, &QTimer::timeout, this, &GrellChannel::onReplyTimeout);
    replyTimer = &waitReply;

    open();
    exec();

    timer.stop();
    waitReply.stop();
    replyTimer = nullptr;
    close();
    delete socket;
    socket = nullptr;
}

void GrellChannel::open()
{
    if (openCount > 3)
        return;
    if (openCount == 3) {
        openCount = 4;
        emit error(QString::fromUtf8(kInitFailed));
        return;
    }
    if (!socket || socket->state() != QLocalSocket::UnconnectedState)
        return;

    ++openCount;
    qDebug() << "conn to" << serverName;
    socket->connectToServer(serverName, QIODevice::ReadWrite);
    if (socket->waitForConnected(1000))
        return;

    qDebug() << "open server" << serverName << "cnt:" << openCount;
    startWorker();
    QThread::msleep(1000);

    qDebug() << "conn to" << serverName;
    socket->connectToServer(serverName, QIODevice::ReadWrite);
    socket->waitForConnected(1000);
}

bool GrellChannel::startedWorkerAlive() const
{
    if (workerPid <= 0 || ::kill(static_cast<pid_t>(workerPid), 0) != 0)
        return false;
    // A dead worker that nobody has reaped yet is no longer alive.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(workerPid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int paren = text.lastIndexOf(')');
    return paren < 0 || paren + 2 >= text.size() || (text.at(paren + 2) != 'Z' && text.at(paren + 2) != 'X');
}

void GrellChannel::startWorker()
{
    // A worker that is still starting up must not get a twin; the next attempt looks again.
    if (startedWorkerAlive()) {
        qDebug() << "worker still starting, pid:" << workerPid;
        return;
    }
    const QStringList args = {QStringLiteral("--idx=%1").arg(idx), QStringLiteral("-c")};
    qint64 pid = 0;
    if (QProcess::startDetached(program, args, QFileInfo(program).absolutePath(), &pid)) {
        workerPid = pid;
    } else {
        workerPid = 0;
        qWarning() << "start worker failed" << program;
    }
}

void GrellChannel::onConnected()
{
    openCount = 0;
    received.clear();
    qDebug() << "connected";
    if (!pendingFrame.isEmpty() && !giveUpIfSentEnough()) {
        qDebug() << "re-request" << currentKey;
        sendPending();
    }
}

void GrellChannel::sendPending()
{
    ++sends;
    writeFully(socket, pendingFrame);
    replyTimer->start(replyTimeoutMs);
}

bool GrellChannel::giveUpIfSentEnough()
{
    if (sends < kMaxSends)
        return false;
    qWarning() << "request given up" << currentKey << "sent:" << sends;
    const QString key = currentKey;
    currentKey.clear();
    pendingFrame.clear();
    replyTimer->stop();
    answerLocally(key, currentImg, ErrImageNotProduced);
    return true;
}

void GrellChannel::onReplyTimeout()
{
    if (pendingFrame.isEmpty())
        return;
    qWarning() << "no reply to" << currentKey << "within" << replyTimeoutMs << "ms, worker treated as failed";
    dropWorker();
    if (!giveUpIfSentEnough())
        open(); // starts a new worker; the request goes out again once it is connected
}

void GrellChannel::dropWorker()
{
    if (startedWorkerAlive()) {
        qWarning() << "end worker, pid:" << workerPid;
        ::kill(static_cast<pid_t>(workerPid), SIGKILL);
        // Gone before the next attempt, which would otherwise wait for it as for a worker starting up.
        for (int i = 0; i < 100 && startedWorkerAlive(); ++i)
            QThread::msleep(20);
    } else if (socket->state() == QLocalSocket::ConnectedState) {
        // A worker this channel did not start is only asked to quit.
        writeFully(socket, quitFrame());
        socket->flush();
    }
    received.clear();
    socket->abort();
}

void GrellChannel::answerLocally(const QString &key, const QString &img, int code)
{
    StRep_PhotoReview rep(key, code);
    rep.data.imgFile = img;
    rep.data.srcFile = img;
    rep.data.detail = rep.msg;
    qDebug() << "reply" << rep.code << rep.msg;
    emit reply(rep);
}

void GrellChannel::requset(const StReq_PhotoReview &req)
{
    qDebug() << "request" << req.type << req.key << req.data.img;
    emit begin(req.data.img);

    if (!QFileInfo::exists(req.data.img)) {
        answerLocally(req.key, req.data.img, ErrFileMissing);
        return;
    }

    if (socket->state() != QLocalSocket::ConnectedState)
        open();

    currentKey = req.key;
    currentImg = req.data.img;
    pendingFrame = packFrame(xpack::json_encode(req));
    sends = 0;
    replyTimer->stop();
    // Unconnected: the frame goes out from onConnected once an attempt succeeds.
    if (socket->state() == QLocalSocket::ConnectedState)
        sendPending();
}

void GrellChannel::onReadReady()
{
    received.append(socket->readAll());
    // Replies may arrive split over reads or several in one read: cut every complete frame.
    while (received.contains(kFrameTerminator)) {
        const QByteArray frame = takeFrame(received);
        if (!frame.isEmpty())
            handleFrame(frame);
    }
    if (received.size() > kMaxReceiveBuffer) {
        qWarning() << "reply too large without terminator, dropped" << received.size();
        received.clear();
        socket->abort();
    }
}

void GrellChannel::handleFrame(const QByteArray &frame)
{
    StRepPackage head;
    if (!xpack::json_decode(frame, head))
        return;
    if (head.key != currentKey) {
        qDebug() << "unexpected reply" << head.key;
        return;
    }
    // No answer to the review: the request keeps waiting, and a worker that never gives the
    // right one is treated as failed when the wait runs out.
    StRep_PhotoReview rep;
    if (head.type != QLatin1String(ServiceType::PhotoReview) || !xpack::json_decode(frame, rep)) {
        qWarning() << "unexpected reply type" << head.type << head.key;
        return;
    }
    currentKey.clear();
    pendingFrame.clear();
    replyTimer->stop();
    qDebug() << "reply" << rep.type << rep.key << rep.code << errorText(rep.code);
    emit reply(rep);
}

void GrellChannel::close()
{
    if (!socket || socket->state() != QLocalSocket::ConnectedState)
        return;
    writeFully(socket, quitFrame());
    // The event loop has ended: push the frame out here, never waiting long on a stuck worker.
    socket->flush();
    if (socket->bytesToWrite() > 0)
        socket->waitForBytesWritten(1000);
    qDebug() << "quit" << serverName;
    socket->disconnectFromServer();
    if (socket->state() != QLocalSocket::UnconnectedState)
        socket->waitForDisconnected(1000);
}

void GrellChannel::onErrorOccurred()
{
    qDebug() << socket->error() << socket->errorString();
}

void GrellChannel::onDisConnected()
{
    // A half frame of a worker that went away must not prefix the next worker's reply.
    received.clear();
    qDebug() << socket->error() << socket->errorString();
}
