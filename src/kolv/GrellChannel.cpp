#include "GrellChannel.h"

#include "common/protocol/Frame.h"
#include "common/protocol/LocalName.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QTimer>

#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// A reply never comes near this; a peer that sends more without a terminator is not a worker.
constexpr int kMaxReceiveBuffer = 64 * 1024 * 1024;

const char kInitFailed[] = "计算核心初始化失败，请联系管理员";

// A request under which the worker went away (died, or stopped answering) is sent once more to a
// new worker, then answered here: a photo that kills or hangs the worker would otherwise hold the
// review (and a batch) for good.
constexpr int kMaxSends = 2;

// A worker that was killed may keep its socket open a moment longer (its other threads end
// after it); the next connection waits until it no longer accepts, at most this long.
constexpr int kWorkerGoneMs = 10000;

QByteArray quitFrame()
{
    return packFrame(xpack::json_encode(StReqPackage(QString::fromLatin1(ServiceType::Quit))));
}

// The process runs, and is not a dead one that nobody has reaped yet.
bool processAlive(qint64 pid)
{
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const int paren = text.lastIndexOf(')');
    return paren < 0 || paren + 2 >= text.size() || (text.at(paren + 2) != 'Z' && text.at(paren + 2) != 'X');
}

// Starts program as a child of this process in a session of its own, so that it outlives the
// console and can still be waited for while the console runs. 0 when it cannot be started.
qint64 spawnWorker(const QString &program, const QStringList &args)
{
    const QByteArray path = QFile::encodeName(program);
    const QByteArray dir = QFile::encodeName(QFileInfo(program).absolutePath());
    QList<QByteArray> bytes{path};
    for (const QString &arg : args)
        bytes << arg.toLocal8Bit();
    std::vector<char *> argv;
    for (QByteArray &b : bytes)
        argv.push_back(b.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addchdir_np(&actions, dir.constData());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, path.constData(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : 0;
}

// The program file that the process runs, as a file name ("grell").
QString processProgramName(qint64 pid)
{
    QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    // A worker whose program file was replaced while it runs.
    exe.remove(QRegularExpression(QStringLiteral(" \\(deleted\\)$")));
    return QFileInfo(exe).fileName();
}

// The index that the process serves, read from its command line as the worker reads it ("--idx=N"
// or "--idx N", the last one given; "1" without any); empty when it cannot be read.
QString processIndex(qint64 pid)
{
    QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!cmdline.open(QIODevice::ReadOnly))
        return QString();
    const QList<QByteArray> args = cmdline.readAll().split('\0');
    if (args.value(0).isEmpty())
        return QString();
    QString idx = QStringLiteral("1");
    for (int i = 1; i < args.size(); ++i) {
        const QByteArray &arg = args.at(i);
        if (arg.startsWith("--idx="))
            idx = QString::fromLocal8Bit(arg.mid(6));
        else if (arg == "--idx" && i + 1 < args.size())
            idx = QString::fromLocal8Bit(args.at(++i));
    }
    return idx;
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
    // A worker of ours that ended (one that lost its start to a worker already there) is reaped here,
    // on every tick, instead of waiting as a zombie for the next start.
    startedWorkerAlive();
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

bool GrellChannel::startedWorkerAlive()
{
    if (workerPid <= 0)
        return false;
    // Our own child is reaped here, so its id and its lock are free for the next one.
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(workerPid), &status, WNOHANG);
    if (r == workerPid) {
        workerPid = 0;
        return false;
    }
    return processAlive(workerPid);
}

qint64 GrellChannel::lockHolder() const
{
    QLockFile lock(localServerLockPath(QString::number(idx)));
    qint64 pid = 0;
    QString host, app;
    if (!lock.getLockInfo(&pid, &host, &app) || pid <= 0 || pid == QCoreApplication::applicationPid())
        return 0;
    // A stale lock's pid may name any process by now: only this user's own worker program serving
    // this index is ended, never the worker of another index.
    const QFileInfo worker(program);
    if (host != QSysInfo::machineHostName() || app != worker.baseName() || !processAlive(pid)
        || QFileInfo(QStringLiteral("/proc/%1").arg(pid)).ownerId() != ::getuid()
        || processProgramName(pid) != worker.fileName() || processIndex(pid) != QString::number(idx))
        return 0;
    return pid;
}

bool GrellChannel::serverAccepts() const
{
    QLocalSocket probe;
    probe.connectToServer(serverName, QIODevice::ReadWrite);
    const bool accepted = probe.waitForConnected(200);
    probe.abort();
    return accepted;
}

void GrellChannel::startWorker()
{
    // A worker that is still starting up must not get a twin; the next attempt looks again.
    if (startedWorkerAlive()) {
        qDebug() << "worker still starting, pid:" << workerPid;
        return;
    }
    const QStringList args = {QStringLiteral("--idx=%1").arg(idx), QStringLiteral("-c")};
    workerPid = spawnWorker(program, args);
    if (workerPid <= 0)
        qWarning() << "start worker failed" << program;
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
    // Whoever started it: the worker that holds the index's lock is ours to end.
    const qint64 pid = startedWorkerAlive() ? workerPid : lockHolder();
    const bool asked = pid <= 0 && socket->state() == QLocalSocket::ConnectedState;
    if (asked) {
        // No worker of ours to be found: it can only be asked to quit.
        writeFully(socket, quitFrame());
        socket->flush();
    }
    received.clear();
    socket->abort();
    if (pid > 0) {
        qWarning() << "end worker, pid:" << pid;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
    } else if (!asked) {
        return;
    }
    // Gone before the next attempt: a connection made now would reach the going worker and lose the
    // request with it.
    QElapsedTimer wait;
    wait.start();
    while ((startedWorkerAlive() || processAlive(pid) || serverAccepts()) && wait.elapsed() < kWorkerGoneMs)
        QThread::msleep(20);
    if (wait.elapsed() >= kWorkerGoneMs)
        qWarning() << "worker still there after" << kWorkerGoneMs << "ms, pid:" << pid;
    if (pid <= 0)
        return;
    // A worker of another parent may stay unreaped; its lock must not keep the next one out.
    QLockFile lock(localServerLockPath(QString::number(idx)));
    qint64 holder = 0;
    if (lock.getLockInfo(&holder, nullptr, nullptr) && holder == pid && !processAlive(pid))
        QFile::remove(localServerLockPath(QString::number(idx)));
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
