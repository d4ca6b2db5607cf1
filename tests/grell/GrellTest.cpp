// The real worker process, driven through its local socket.

#include "CiSkip.h"
#include "WorkerClient.h"
#include "WorkerFolderTest.h"
#include "common/protocol/ErrorCode.h"
#include "common/protocol/LocalName.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

using kolvtest::kTerminator;
using kolvtest::request;

// Replies come quickly here: the worker runs without its models unless a test links them.
class Client : public kolvtest::WorkerClient
{
public:
    Client() : WorkerClient(kolvtest::kNeverMs) {}
};

class Grell : public kolvtest::WorkerFolderTest
{
protected:
    void TearDown() override
    {
        for (auto &p : procs) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    bool withModels()
    {
        const QString models = QStringLiteral(KOLV_TEST_BIN_DIR "/model");
        if (!QFile::exists(models + "/facekit/facekit-model.bin"))
            return false;
        return linkModels();
    }

    // wrapper: a command that runs the worker, as prlimit does.
    QProcess *start(const QStringList &args = {"--idx=1", "-c"}, const QStringList &wrapper = {})
    {
        procs.emplace_back(new QProcess);
        QProcess *p = procs.back().get();
        const QStringList command = wrapper + QStringList{binDir + "/grell"} + args;
        p->setProgram(command.first());
        p->setArguments(command.mid(1));
        p->start();
        p->waitForStarted(5000);
        return p;
    }

    // With the kits not loaded: every kit service answers 130, a service without kits is served
    // normally, and the worker quits cleanly.
    void kitServicesAnswer130AndTheRestIsServed(QProcess *p)
    {
        Client c;
        ASSERT_TRUE(c.connect());
        const QString photo = QStringLiteral(KOLV_TEST_PHOTOS_DIR "/p011.jpg");
        QJsonObject r = c.call(request("GetFeature", "f1", QJsonObject{{"img", photo}}));
        EXPECT_EQ(r.value("code").toInt(), 130) << QJsonDocument(r).toJson().constData();
        EXPECT_EQ(r.value("msg").toString(), QString::fromUtf8("内部错误：模型加载失败"));
        r = c.call(request("PhotoReview", "r1", QJsonObject{{"img", photo}}));
        EXPECT_EQ(r.value("code").toInt(), 130) << QJsonDocument(r).toJson().constData();
        r = c.call(request("CompFeature", "c1", QJsonObject{{"feature1", "0011"}, {"feature2", "2233"}}));
        EXPECT_EQ(r.value("code").toInt(), 130) << QJsonDocument(r).toJson().constData();
        r = c.call(request("FileValidate", "v1", QJsonObject{{"img", photo}}));
        EXPECT_EQ(r.value("code").toInt(), 0) << QJsonDocument(r).toJson().constData();
        c.send(request("Quit", "k"));
        EXPECT_EQ(exitCode(p), 0);
    }

    static int exitCode(QProcess *p, int timeoutMs = kolvtest::kNeverMs)
    {
        if (!p->waitForFinished(timeoutMs))
            return -1000;
        return p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -2000;
    }

    std::vector<std::unique_ptr<QProcess>> procs;
};

TEST_F(Grell, StartsWithFoldersConfigAndLog)
{
    QProcess *p = start();
    Client c;
    ASSERT_TRUE(c.connect());
    const QString day = QDate::currentDate().toString("yyyyMMdd");
    EXPECT_TRUE(QDir(root + "/img").exists());
    EXPECT_TRUE(QDir(root + "/cache/" + day).exists());
    EXPECT_TRUE(QFile::exists(binDir + "/kolv.ini"));
    EXPECT_TRUE(QFile::exists(root + "/user.ini"));
    QFile ini(binDir + "/kolv.ini");
    ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
    const QByteArray iniText = ini.readAll();
    EXPECT_TRUE(iniText.contains("IniVersion=1.2.2-220331140230")) << iniText.constData();
    EXPECT_TRUE(iniText.contains("SegGpuEnable=0"));
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
    // -c: nothing on the console, everything in the file
    EXPECT_TRUE(p->readAllStandardOutput().isEmpty());
    const QString text = log();
    EXPECT_TRUE(text.contains("Lcoal Server listen as")) << text.toStdString();
    EXPECT_TRUE(text.contains("[FkitThread]")) << text.toStdString();
    EXPECT_TRUE(text.contains("Exit code 0"));
}

TEST_F(Grell, VersionAndOptions)
{
    QProcess *v = start({"--version"});
    EXPECT_EQ(exitCode(v), 0);
    EXPECT_EQ(QString::fromUtf8(v->readAllStandardOutput()).trimmed(), QString("grell 1.2.2-220331140230"));
    QProcess *bad = start({"--nosuch"});
    EXPECT_EQ(exitCode(bad), 1);
}

TEST_F(Grell, ConsoleLoggingWithoutFlagAndIndexTwo)
{
    QProcess *p = start({"--idx=2"});
    Client c;
    ASSERT_TRUE(c.connect("2"));
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
    EXPECT_TRUE(p->readAllStandardOutput().contains("Lcoal Server listen as"));
    EXPECT_TRUE(QFile::exists(root + "/log/grell-2.log"));
    EXPECT_TRUE(log("2").contains(localServerName("2")));
}

TEST_F(Grell, EveryServiceTypeGetsOneReplyUnderItsKey)
{
    QProcess *p = start();
    Client c;
    ASSERT_TRUE(c.connect());
    // A missing photo: each service answers with its own code, under the request's type and key.
    const struct { const char *type; int code; } rows[] = {
        {"PhotoReview", 122}, {"PhotoDetect", 122}, {"PhotoAttributeDetection", 122},
        {"OutputCompliancePhoto", 122}, {"Seg", 132}, {"GetFeature", 122}, {"CompFeature", 111},
        {"FileValidate", 122},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        const QString key = QStringLiteral("k-%1").arg(r.type);
        c.send(request(r.type, key, QJsonObject{{"img", dir.filePath("missing.jpg")}}));
        const QJsonObject reply = c.reply();
        ASSERT_FALSE(reply.isEmpty());
        EXPECT_EQ(reply.value("type").toString(), QString(r.type));
        EXPECT_EQ(reply.value("key").toString(), key);
        EXPECT_EQ(reply.value("code").toInt(), r.code) << QJsonDocument(reply).toJson().constData();
        EXPECT_EQ(reply.value("msg").toString(), errorText(r.code));
        EXPECT_TRUE(reply.value("data").isObject());
    }
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
}

TEST_F(Grell, BadFramesAndUnroutedTypesGetNoReply)
{
    QProcess *p = start();
    Client c;
    ASSERT_TRUE(c.connect());
    c.send("this is not json");
    c.send(kTerminator, false);                          // a bare terminator
    c.send("{\"type\":5}");
    c.send(request("Hello", "k1"));
    c.send(request("quit", "k2"));                       // letter case matters: not Quit
    c.send(request("NoSuchService", "k3"));
    c.send("{\"key\":\"k4\"}");
    // Undecodable service data: 139 without data.
    c.send(request("PhotoReview", "k5", QJsonObject{{"glasses", "yes"}}));
    QJsonObject r = c.reply();
    EXPECT_EQ(r.value("key").toString(), QString("k5"));
    EXPECT_EQ(r.value("code").toInt(), 139);
    EXPECT_EQ(r.value("msg").toString(), QString::fromUtf8("无效请求"));
    EXPECT_FALSE(r.contains("data"));
    // Nothing else came back, and the worker still serves.
    EXPECT_TRUE(c.buffer.isEmpty());
    c.send(request("FileValidate", "k6", QJsonObject{{"img", dir.filePath("missing.jpg")}}));
    r = c.reply();
    EXPECT_EQ(r.value("key").toString(), QString("k6"));
    EXPECT_TRUE(c.buffer.isEmpty());
    EXPECT_EQ(p->state(), QProcess::Running);
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
}

TEST_F(Grell, UnsafeKeysAreRefusedBeforeAnyFile)
{
    QProcess *p = start();
    Client c;
    ASSERT_TRUE(c.connect());
    const QString keys[] = {"../escape", "a/b", "x y", QString(65, 'a'), QString::fromUtf8("键"), "k.jpg",
                            " ", "   ", "\t", "k\n"};
    for (const QString &key : keys) {
        SCOPED_TRACE(key.toStdString());
        c.send(request("Seg", key, QJsonObject{{"img", dir.filePath("missing.jpg")}}));
        const QJsonObject r = c.reply();
        EXPECT_EQ(r.value("key").toString(), key);
        EXPECT_EQ(r.value("code").toInt(), 139);
        EXPECT_FALSE(r.contains("data"));
    }
    EXPECT_FALSE(QFile::exists(root + "/escape.jpg"));

    // An empty key is treated as no key: a generated one, and the request is served.
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{32}$"));
    const QByteArray missing = dir.filePath("missing.jpg").toUtf8();
    const QByteArray frames[] = {
        "{\"type\":\"Seg\",\"key\":\"\",\"data\":{\"img\":\"" + missing + "\"}}",
        "{\"type\":\"Seg\",\"data\":{\"img\":\"" + missing + "\"}}",
        "{\"type\":\"FileValidate\",\"key\":\"\",\"data\":{\"img\":\"" + missing + "\"}}",
    };
    QStringList generated;
    for (const QByteArray &f : frames) {
        SCOPED_TRACE(f.constData());
        c.send(f);
        const QJsonObject r = c.reply();
        const QString key = r.value("key").toString();
        EXPECT_TRUE(hex.match(key).hasMatch()) << key.toStdString();
        EXPECT_NE(r.value("code").toInt(), 139);
        EXPECT_TRUE(r.contains("data"));
        EXPECT_FALSE(generated.contains(key));
        generated.append(key);
    }
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
}

TEST_F(Grell, TwoClientsEachGetTheirOwnRepliesInOrder)
{
    QProcess *p = start();
    Client a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    for (int i = 0; i < 3; ++i) {
        a.send(request("FileValidate", QString("a%1").arg(i), QJsonObject{{"img", dir.filePath("none.jpg")}}));
        b.send(request("CompFeature", QString("b%1").arg(i)));
    }
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a.reply().value("key").toString(), QString("a%1").arg(i));
        EXPECT_EQ(b.reply().value("key").toString(), QString("b%1").arg(i));
    }
    EXPECT_TRUE(a.buffer.isEmpty());
    EXPECT_TRUE(b.buffer.isEmpty());
    // a frame split over several writes, and two frames in one write
    const QByteArray whole = request("FileValidate", "split") + kTerminator;
    a.send(whole.left(5), false);
    a.send(whole.mid(5, 7), false);
    a.send(whole.mid(12), false);
    b.send(request("FileValidate", "two1") + kTerminator + request("FileValidate", "two2"));
    EXPECT_EQ(a.reply().value("key").toString(), QString("split"));
    EXPECT_EQ(b.reply().value("key").toString(), QString("two1"));
    EXPECT_EQ(b.reply().value("key").toString(), QString("two2"));
    a.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
}

// A photo that takes the worker a noticeable time to decode and reduce (no models: it then ends at
// the kit with 130).
QString slowPhoto(const QTemporaryDir &dir)
{
    const QString path = dir.filePath("slow.jpg");
    cv::Mat m(6000, 8000, CV_8UC3);
    cv::randu(m, 0, 256);
    cv::imwrite(QFile::encodeName(path).toStdString(), m, {cv::IMWRITE_JPEG_QUALITY, 40});
    return path;
}

// Requests left waiting by a client that went away are dropped before analysis, and another
// client is answered without waiting for them.
TEST_F(Grell, RequestsOfAClosedConnectionAreDroppedBeforeAnalysis)
{
    QProcess *p = start();
    const QString slow = slowPhoto(dir);
    const int n = 20;
    {
        Client a;
        ASSERT_TRUE(a.connect());
        QByteArray all;
        for (int i = 0; i < n; ++i)
            all += request("PhotoReview", QString("gone%1").arg(i), QJsonObject{{"img", slow}}) + kTerminator;
        a.send(all, false);
        while (a.sock->bytesToWrite() > 0)
            ASSERT_TRUE(a.sock->waitForBytesWritten(5000));
    } // disconnects with its requests queued
    Client b;
    ASSERT_TRUE(b.connect());
    const QJsonObject r = b.call(request("FileValidate", "b1", QJsonObject{{"img", dir.filePath("none.jpg")}}));
    EXPECT_EQ(r.value("key").toString(), QString("b1"));
    const QString text = log();
    // One line for all that waited; the request in hand, if any, finishes.
    static const QRegularExpression dropLine(QStringLiteral("Drop (\\d+) requests of closed connection"));
    const QRegularExpressionMatch m = dropLine.match(text);
    ASSERT_TRUE(m.hasMatch()) << text.toStdString();
    const int dropped = m.captured(1).toInt();
    const int served = text.count(QStringLiteral("\"PhotoReview\" finish \"gone"));
    EXPECT_EQ(n, dropped + served) << text.toStdString();
    EXPECT_GE(dropped, n / 2) << "most waited while the first ones were decoded";
    b.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
}

// A client may not pile up requests without bound: past 64 MiB waiting, its connection is closed
// and logged; the worker serves the others on.
TEST_F(Grell, QueuedBytesPerConnectionAreBounded)
{
    QProcess *p = start();
    const QString slow = slowPhoto(dir);
    Client a;
    ASSERT_TRUE(a.connect());
    const QString pad(12 * 1024 * 1024, QLatin1Char('x'));
    QByteArray all;
    for (int i = 0; i < 8; ++i)
        all += request("PhotoReview", QString("big%1").arg(i), QJsonObject{{"img", slow}, {"pad", pad}}) + kTerminator;
    a.send(all, false);
    QElapsedTimer t;
    t.start();
    while (a.sock->state() == QLocalSocket::ConnectedState && t.elapsed() < kolvtest::kNeverMs) {
        a.sock->waitForBytesWritten(100);
        a.sock->waitForReadyRead(100);
    }
    EXPECT_NE(a.sock->state(), QLocalSocket::ConnectedState);
    EXPECT_TRUE(log().contains("Queued requests over 67108864 bytes, close connection")) << log().left(4000).toStdString();
    Client b;
    ASSERT_TRUE(b.connect());
    EXPECT_EQ(b.call(request("FileValidate", "b1")).value("key").toString(), QString("b1"));
    b.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
}

// At Quit only the request in hand finishes: those waiting behind it get no reply and write no
// file, and the worker exits without working them.
TEST_F(Grell, QuitDropsTheRequestsWaitingBehindTheOneInHand)
{
    withModels(); // with the kits each Seg writes a photo; without them each still decodes the slow photo
    QProcess *p = start();
    const QString slow = slowPhoto(dir);
    const int n = 6;
    Client a, b;
    ASSERT_TRUE(a.connect());
    ASSERT_TRUE(b.connect());
    QByteArray all;
    for (int i = 0; i < n; ++i)
        all += request("Seg", QString("seg%1").arg(i), QJsonObject{{"img", slow}}) + kTerminator;
    a.send(all, false);
    QElapsedTimer t;
    t.start();
    while (!log().contains("\"Seg\" \"seg0\"") && t.elapsed() < kolvtest::kNeverWithModelsMs)
        QThread::msleep(20);
    b.send(request("Quit", "k"));
    t.restart();
    EXPECT_EQ(exitCode(p, kolvtest::kNeverWithModelsMs), 0);
    std::cout << "exit " << t.elapsed() << " ms after Quit" << std::endl;
    const QString text = log();
    int started = 0, outputs = 0;
    for (int i = 0; i < n; ++i) {
        started += text.count(QStringLiteral("\"Seg\" \"seg%1\"").arg(i));
        outputs += QFile::exists(QStringLiteral("%1/seg%2.jpg").arg(imgDir).arg(i));
    }
    EXPECT_EQ(started, 1) << text.toStdString();
    EXPECT_LE(outputs, 1);
    EXPECT_TRUE(text.contains(QStringLiteral("Drop %1 queued requests at quit").arg(n - 1))) << text.toStdString();
    EXPECT_TRUE(a.reply(0).isEmpty()); // not even the one in hand: the main thread had stopped
}

// A raw connection to the worker that never reads; -1 when it cannot connect now.
int rawConnect(bool nonBlocking = false)
{
    const QByteArray path = QFile::encodeName(localServerName("1"));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= int(sizeof addr.sun_path))
        return -1;
    memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// False once the worker has closed the connection.
bool sendAll(int fd, const char *data, qint64 size)
{
    for (qint64 done = 0; done < size;) {
        const ssize_t n = ::send(fd, data + done, size_t(size - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += n;
    }
    return true;
}

bool sendAll(int fd, const QByteArray &bytes)
{
    return sendAll(fd, bytes.constData(), bytes.size());
}

// The key of the next reply on a raw connection; empty when none comes within timeoutMs.
QString replyKey(int fd, int timeoutMs)
{
    QByteArray in;
    QElapsedTimer t;
    t.start();
    while (!in.contains(kTerminator) && t.elapsed() < timeoutMs) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, int(n));
    }
    const int end = in.indexOf(kTerminator);
    return end < 0 ? QString() : QJsonDocument::fromJson(in.left(end)).object().value("key").toString();
}

// Whether a new client gets an answer under key within timeoutMs; it tries again while the worker
// turns it away or does not listen.
bool answeredWithin(const QString &key, int timeoutMs)
{
    QElapsedTimer t;
    for (t.start(); t.elapsed() < timeoutMs; QThread::msleep(50)) {
        Client c;
        if (c.connect("1", 2000) && c.call(request("FileValidate", key), 2000).value("key").toString() == key)
            return true;
    }
    return false;
}

// The lowest descriptor number a process does not hold: the next one it opens.
int lowestFreeDescriptor(qint64 pid)
{
    QSet<int> held;
    for (const QString &name : QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        held.insert(name.toInt());
    int fd = 0;
    while (held.contains(fd))
        ++fd;
    return fd;
}

bool closedByPeer(int fd, int timeoutMs)
{
    pollfd pfd{fd, POLLRDHUP, 0};
    return ::poll(&pfd, 1, timeoutMs) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

// A client that sends requests and never reads: the replies waiting for it are bounded like what
// comes in; past the bound its connection is closed with one line, and another client is served
// throughout.
TEST_F(Grell, RepliesNobodyReadsAreBounded)
{
    QProcess *p = start();
    Client other;
    ASSERT_TRUE(other.connect());
    const int fd = rawConnect();
    ASSERT_GE(fd, 0);
    // The key is refused as unsafe, and the 139 reply echoes all of its 1 MB.
    const QByteArray frame = request("FileValidate", QString(1024 * 1024, QLatin1Char('k'))) + kTerminator;
    bool closed = false;
    int sent = 0;
    for (; sent < 200 && !closed; ++sent) {
        closed = !sendAll(fd, frame);
        // Served meanwhile; waiting for the answer also keeps the requests in flight few.
        if (sent % 8 == 7) {
            const QString key = QString("o%1").arg(sent);
            ASSERT_EQ(other.call(request("FileValidate", key)).value("key").toString(), key);
        }
    }
    closed = closed || closedByPeer(fd, kolvtest::kNeverMs);
    ::close(fd);
    EXPECT_TRUE(closed) << sent << " requests sent";
    const QString text = log();
    EXPECT_EQ(text.count("Unsent replies over 67108864 bytes, close connection"), 1) << text.right(3000).toStdString();
    EXPECT_FALSE(text.contains("Queued requests over"));
    EXPECT_EQ(other.call(request("FileValidate", "after")).value("key").toString(), QString("after"));
    other.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
}

// A flood of idle connections under a small descriptor limit fills the connection bound (half the
// limit): past it the one idle the longest gives way, logged once, so a newcomer is answered at
// once while the flood holds on; the worker never stops listening.
TEST_F(Grell, ConnectionFloodUnderASmallDescriptorLimit)
{
    QProcess *p = start({"--idx=1", "-c"}, {"prlimit", "--nofile=128:128"});
    Client first;
    ASSERT_TRUE(first.connect());
    ASSERT_EQ(first.call(request("FileValidate", "before")).value("key").toString(), QString("before"));
    std::vector<int> flood;
    QElapsedTimer t;
    t.start();
    while (flood.size() < 400 && t.elapsed() < kolvtest::kNeverMs) {
        const int fd = rawConnect(true);
        if (fd < 0) {
            QThread::msleep(1);
            continue;
        }
        sendAll(fd, "{");
        flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), 400u);
    t.restart();
    while (!log().contains("Connections at 64 close the one idle longest") && t.elapsed() < kolvtest::kNeverMs)
        QThread::msleep(20);
    Client during;
    ASSERT_TRUE(during.connect());
    EXPECT_EQ(during.call(request("FileValidate", "during")).value("key").toString(), QString("during"));
    // The first client had been idle the longest of all.
    EXPECT_TRUE(first.reply(2000).isEmpty());
    EXPECT_NE(first.sock->state(), QLocalSocket::ConnectedState);
    for (const int fd : flood)
        ::close(fd);
    EXPECT_TRUE(answeredWithin("after", kolvtest::kNeverMs));
    during.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
    const QString text = log();
    EXPECT_EQ(text.count("Connections at 64 close the one idle longest"), 1) << text.right(3000).toStdString();
    EXPECT_FALSE(text.contains("Lcoal Server listen failed")) << text.right(3000).toStdString();
    EXPECT_FALSE(text.contains("accept failed")) << text.right(3000).toStdString();
}

// An accept that fails for want of descriptors: Qt closes the listener and removes the socket file.
// The worker logs it, listens again with a descriptor kept free, and clients are answered while the
// flood holds on and after it. The limit is put on the running worker a few descriptors above those
// it holds (far below its connection bound, half the limit it started with), so accept fails for real.
TEST_F(Grell, AFailedAcceptIsLoggedAndTheWorkerListensAgain)
{
    QProcess *p = start();
    Client first;
    ASSERT_TRUE(first.connect());
    ASSERT_EQ(first.call(request("FileValidate", "before")).value("key").toString(), QString("before"));
    const rlim_t few = rlim_t(lowestFreeDescriptor(p->processId()) + 4);
    const rlimit low{few, few};
    ASSERT_EQ(::prlimit(pid_t(p->processId()), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    std::vector<int> flood;
    QElapsedTimer t;
    for (t.start(); flood.size() < 100 && t.elapsed() < kolvtest::kNeverMs;) {
        const int fd = rawConnect(true);
        if (fd < 0)
            QThread::msleep(1);
        else
            flood.push_back(fd);
    }
    for (t.restart(); !log().contains("Local Server accept failed") && t.elapsed() < kolvtest::kNeverMs;)
        QThread::msleep(20);
    EXPECT_TRUE(answeredWithin("during", kolvtest::kNeverMs));
    for (const int fd : flood)
        ::close(fd);
    EXPECT_TRUE(answeredWithin("after", kolvtest::kNeverMs));
    Client last;
    ASSERT_TRUE(last.connect());
    last.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
    const QString text = log();
    EXPECT_TRUE(text.contains("Local Server accept failed")) << text.right(3000).toStdString();
    EXPECT_TRUE(text.contains("bound lowered to")) << text.right(3000).toStdString();
    EXPECT_GE(text.count("Lcoal Server listen as"), 2) << text.right(3000).toStdString();
}

// Each connection's unfinished frame is bounded (64 MiB) and so are all of them together (256 MiB):
// past that the connection holding the most is closed and logged, not the one that sent last, and
// the others are served on.
TEST_F(Grell, UnfinishedFramesOfAllConnectionsTogetherAreBounded)
{
    QProcess *p = start();
    Client c;
    ASSERT_TRUE(c.connect());
    const int MiB = 1024 * 1024;
    const QByteArray filler(62 * MiB, 'x');
    const int sizes[] = {62 * MiB, 60 * MiB, 60 * MiB, 60 * MiB, 20 * MiB}; // 256 MiB passed in the last
    std::vector<int> fds;
    for (const int size : sizes) {
        const int fd = rawConnect();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        EXPECT_TRUE(sendAll(fd, filler.constData(), size));
    }
    EXPECT_TRUE(closedByPeer(fds[0], kolvtest::kNeverMs));
    for (size_t i = 1; i < fds.size(); ++i) {
        SCOPED_TRACE(i);
        // The filler ends as a frame that is no JSON; the request after it is answered.
        const QString key = QString("k%1").arg(i);
        EXPECT_TRUE(sendAll(fds[i], kTerminator + request("FileValidate", key) + kTerminator));
        EXPECT_EQ(replyKey(fds[i], kolvtest::kNeverMs), key);
    }
    for (const int fd : fds)
        ::close(fd);
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
    const QString text = log();
    EXPECT_EQ(text.count("Unfinished frames over 268435456 bytes in all, close connection"), 1) << text.right(3000).toStdString();
    EXPECT_FALSE(text.contains("Receive buffer over")) << text.right(3000).toStdString();
}

// Resident memory of a process in bytes; -1 when it cannot be read.
qint64 residentBytes(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    return -1;
}

// The requests waiting on all connections together are bounded (256 MiB) by what they hold in the
// worker's memory, parsed free maps included: compliance requests with many keys reach it with a
// tenth of that on the wire. The connection holding the most is closed and logged; once the clients
// have gone what they held is let go without being worked and given back to the system, and another
// client is answered.
TEST_F(Grell, WaitingRequestsOfAllConnectionsTogetherAreBoundedByWhatTheyHold)
{
    QProcess *p = start();
    const QString slow = slowPhoto(dir);
    Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.call(request("FileValidate", "before")).value("key").toString(), QString("before"));
    const qint64 before = residentBytes(p->processId());
    ASSERT_GT(before, 0);
    QJsonObject data{{"img", slow}};
    for (int i = 0; i < 4000; ++i)
        data.insert(QString("k%1").arg(i), 1);
    const QByteArray frame = request("OutputCompliancePhoto", "many", data) + kTerminator;
    ASSERT_LT(frame.size(), 64 * 1024);
    // Six connections of 100 such requests: under 64 MiB each, past 256 MiB together.
    std::vector<int> fds;
    for (int i = 0; i < 6; ++i) {
        const int fd = rawConnect();
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
        for (int j = 0; j < 100 && sendAll(fd, frame); ++j) {
        }
    }
    QElapsedTimer t;
    for (t.start(); !log().contains("Queued requests over 268435456 bytes in all, close connection")
         && t.elapsed() < kolvtest::kNeverMs;)
        QThread::msleep(20);
    EXPECT_TRUE(std::any_of(fds.begin(), fds.end(), [](int fd) { return closedByPeer(fd, 0); }));
    for (const int fd : fds)
        ::close(fd);
    EXPECT_EQ(c.call(request("FileValidate", "after")).value("key").toString(), QString("after"));
    qint64 now = residentBytes(p->processId());
    for (t.restart(); now > before + 64 * 1024 * 1024 && t.elapsed() < kolvtest::kNeverMs; QThread::msleep(50))
        now = residentBytes(p->processId());
    EXPECT_LE(now, before + 64 * 1024 * 1024) << before << " bytes before, " << now << " after";
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
    const QString text = log();
    EXPECT_GE(text.count("Queued requests over 268435456 bytes in all, close connection"), 1) << text.right(3000).toStdString();
    EXPECT_FALSE(text.contains(QRegularExpression("Queued requests over 67108864 bytes, close"))) << text.right(3000).toStdString();
    EXPECT_GE(text.count(QRegularExpression("Drop \\d+ requests of closed connection")), 5) << text.right(3000).toStdString();
}

// Values logged from a request are cut, with their full length noted.
TEST_F(Grell, LongRequestValuesAreCutInTheLog)
{
    QProcess *p = start();
    Client c;
    ASSERT_TRUE(c.connect());
    const QString type(1024 * 1024, QLatin1Char('T'));
    for (int i = 0; i < 5; ++i)
        c.send(request(type, "k"));
    const QString path = dir.filePath(QString(100000, QLatin1Char('p')));
    const QJsonObject r = c.call(request("PhotoDetect", "long", QJsonObject{{"img", path}}));
    EXPECT_EQ(r.value("code").toInt(), 122);
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
    // Measured without the source paths the lines name, which grow with the checkout's folder.
    const QString text = log().remove(QStringLiteral(KOLV_TEST_SOURCE_DIR));
    EXPECT_EQ(5, text.count("TTT...(1048576 chars)"));
    EXPECT_TRUE(text.contains(QStringLiteral("ppp...(%1 chars)").arg(path.size())));
    int longest = 0;
    for (const QString &line : text.split('\n'))
        longest = std::max(longest, int(line.size()));
    EXPECT_LT(longest, 2000);
    EXPECT_LT(text.toUtf8().size(), 200000);
}

TEST_F(Grell, SecondWorkerOfTheSameIndexExitsWithOne)
{
    QProcess *first = start();
    Client c;
    ASSERT_TRUE(c.connect());
    QProcess *second = start();
    EXPECT_EQ(exitCode(second), 1);
    // another index is free
    QProcess *other = start({"--idx=7", "-c"});
    Client c7;
    ASSERT_TRUE(c7.connect("7"));
    c7.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(other), 0);
    // the first keeps serving
    c.send(request("FileValidate", "still", QJsonObject{{"img", dir.filePath("none.jpg")}}));
    EXPECT_EQ(c.reply().value("key").toString(), QString("still"));
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(first), 0);
    const QString text = log();
    EXPECT_TRUE(text.contains("Local Server existed")) << text.toStdString();
    EXPECT_TRUE(text.contains("Exit code 1"));
}

TEST_F(Grell, WithoutModelsKitServicesAnswer130)
{
    QProcess *p = start();
    kitServicesAnswer130AndTheRestIsServed(p);
    const QString text = log();
    EXPECT_TRUE(text.contains(QString::fromUtf8("内部错误：模型加载失败")));
}

// A missing or damaged ONNX Runtime library fails the kits' load: each says why in the worker's log,
// kit services answer 130, and the worker serves the rest.
TEST_F(Grell, WithoutAUsableRuntimeTheKitsFailToLoadAndTheWorkerServesOn)
{
    if (!withModels())
        KOLV_SKIP_OUTSIDE_CI() << "models not built (tools/models/build.sh <build>/bin/model)";
    const QString runtime = binDir + "/libonnxruntime.so.1";
    for (const char *damage : {"missing", "damaged"}) {
        SCOPED_TRACE(damage);
        QFile::remove(runtime);
        if (QByteArray(damage) == "damaged") {
            QFile f(runtime);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(8192, '\x7f'));
        }
        QProcess *p = start();
        kitServicesAnswer130AndTheRestIsServed(p);
        const QString text = log();
        EXPECT_TRUE(text.contains("facekit: \"network: cannot load the ONNX Runtime library " + runtime))
            << text.toStdString();
        EXPECT_TRUE(text.contains("CreateApiHandle")) << text.toStdString();
    }
}

// A FIFO in place of a model file or of the runtime library fails the load at once instead of
// blocking the analysis for ever: the kit services answer 130 promptly and the log says which file
// and what is wrong with it.
TEST_F(Grell, ModelFilesAndRuntimeThatAreNoRegularFilesFailTheLoadAtOnce)
{
    const QString models = QStringLiteral(KOLV_TEST_BIN_DIR "/model");
    if (!QFile::exists(models + "/facekit/facekit-model.bin"))
        KOLV_SKIP_OUTSIDE_CI() << "models not built (tools/models/build.sh <build>/bin/model)";
    const QString runtime = binDir + "/libonnxruntime.so.1";
    ASSERT_TRUE(QFile::rename(runtime, runtime + ".real"));
    const QString faceModel = "model/facekit/facekit-model.bin";
    const QString segModel = "model/fkseg/model.cpu";
    const struct {
        const char *what;
        QString fifo; // below the program folder
        int featureCode;
        QString reason;
    } cases[] = {
        {"face model", faceModel, 130, QString("\"%1\" \"not a regular file\"").arg(faceModel)},
        {"segmentation model", segModel, 0, QString("\"%1\" \"not a regular file\"").arg(segModel)},
        {"runtime library", "libonnxruntime.so.1", 130,
         "cannot load the ONNX Runtime library " + runtime + ": not a regular file"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(binDir + "/model").removeRecursively();
        QFile::remove(runtime);
        for (const QString &m : {faceModel, segModel}) {
            QDir().mkpath(QFileInfo(binDir + "/" + m).path());
            if (m != c.fifo) {
                ASSERT_TRUE(QFile::link(QStringLiteral(KOLV_TEST_BIN_DIR "/") + m, binDir + "/" + m));
            }
        }
        if (c.fifo != "libonnxruntime.so.1") {
            ASSERT_TRUE(QFile::link(runtime + ".real", runtime));
        }
        ASSERT_EQ(::mkfifo(QFile::encodeName(binDir + "/" + c.fifo).constData(), 0600), 0);

        QProcess *p = start();
        // A blocked load never answers; a load of the other, real model may take long on a busy
        // machine, and its late reply must not pass for the next one's.
        kolvtest::WorkerClient c1(kolvtest::kNeverWithModelsMs);
        ASSERT_TRUE(c1.connect());
        const QString photo = QStringLiteral(KOLV_TEST_PHOTOS_DIR "/p011.jpg");
        QJsonObject r = c1.call(request("GetFeature", "f1", QJsonObject{{"img", photo}}));
        EXPECT_EQ(r.value("code").toInt(-1), c.featureCode) << QJsonDocument(r).toJson().constData();
        r = c1.call(request("Seg", "s1", QJsonObject{{"img", photo}}));
        EXPECT_EQ(r.value("code").toInt(-1), 130) << QJsonDocument(r).toJson().constData();
        c1.send(request("Quit", "k"));
        EXPECT_EQ(exitCode(p), 0);
        const QString text = log();
        EXPECT_TRUE(text.contains(c.reason)) << text.toStdString();
        QFile::remove(root + "/log/grell-1.log"); // each case reads its own lines
    }
}

TEST_F(Grell, WithModelsTheKitsAreLoadedOnceAndUnloadedAtQuit)
{
    if (!withModels())
        KOLV_SKIP_OUTSIDE_CI() << "models not built (tools/models/build.sh <build>/bin/model)";
    QProcess *p = start();
    Client c;
    ASSERT_TRUE(c.connect());
    const QString photo = QStringLiteral(KOLV_TEST_PHOTOS_DIR "/p011.jpg");
    QJsonObject r = c.call(request("GetFeature", "f1", QJsonObject{{"img", photo}}), kolvtest::kNeverWithModelsMs);
    EXPECT_EQ(r.value("code").toInt(), 0) << QJsonDocument(r).toJson().constData();
    EXPECT_EQ(r.value("data").toObject().value("featureStr").toString().size(), 1024);
    // a whole review writes the output photo under the key in the image folder
    r = c.call(request("PhotoReview", "review1",
                       QJsonObject{{"img", QStringLiteral(KOLV_TEST_PHOTOS_DIR "/p001.jpg")}, {"bgColor", "#C5C9C8"}}),
               kolvtest::kNeverWithModelsMs);
    EXPECT_EQ(r.value("code").toInt(), 0) << QJsonDocument(r).toJson().constData();
    EXPECT_EQ(r.value("data").toObject().value("imgFile").toString(), root + "/img/review1.jpg");
    EXPECT_TRUE(QFile::exists(root + "/img/review1.jpg"));
    c.send(request("Quit", "k"));
    EXPECT_EQ(exitCode(p), 0);
    const QString text = log();
    EXPECT_EQ(text.count("FkitFace loaded, version"), 1);
    EXPECT_EQ(text.count("FkitSeg loaded, version 211224"), 1);
    EXPECT_TRUE(text.contains("FkitFace unloaded"));
    EXPECT_TRUE(text.contains("FkitSeg unloaded"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
