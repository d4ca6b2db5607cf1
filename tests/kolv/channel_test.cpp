// The worker channel against a stand-in worker process that speaks the real frames.
#include "GrellChannel.h"
#include "LogCapture.h"
#include "Wait.h"
#include "common/protocol/LocalName.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>

#include <functional>
#include <memory>

#include <signal.h>

#include <gtest/gtest.h>

namespace {

using kolvtest::kNeverMs;
using kolvtest::waitFor;

void settle(int ms)
{
    waitFor([] { return false; }, ms);
}

// Collects what the channel hands back to the GUI thread.
struct Receiver {
    QObject ctx;
    QStringList begins;
    QList<StRep_PhotoReview> replies;
    QStringList errors;

    void attach(GrellChannel *ch)
    {
        QObject::connect(ch, &GrellChannel::begin, &ctx, [this](const QString &f) { begins << f; });
        QObject::connect(ch, &GrellChannel::reply, &ctx, [this](const StRep_PhotoReview &r) { replies << r; });
        QObject::connect(ch, &GrellChannel::error, &ctx, [this](const QString &m) { errors << m; });
    }
};

class KolvChannel : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tmp = QDir::tempPath();
        logPath = tmp + "/stub.log";
        photo = tmp + "/a.png";
        QFile::remove(logPath);
        QFile::remove(tmp + "/died-once");
        QFile f(photo);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("not really a picture");
        qputenv("STUB_LOG", logPath.toLocal8Bit());
        qputenv("STUB_MARK", (tmp + "/died-once").toLocal8Bit());
        qunsetenv("STUB_MODE");
        qunsetenv("STUB_LISTEN_DELAY_MS");
        qunsetenv("STUB_LISTEN_AFTER");
    }

    void TearDown() override
    {
        channel.reset();
        // Whatever stand-in is still running belongs to this test: end it by its id.
        for (const QString &line : log()) {
            const QStringList parts = line.split(' ');
            if (parts.size() >= 2 && parts.at(0) == QLatin1String("start"))
                ::kill(parts.at(1).toInt(), SIGKILL);
        }
    }

    void open(const QString &program = QString::fromUtf8(KOLV_STUB_GRELL))
    {
        channel = std::make_unique<GrellChannel>(1, program);
        rx.attach(channel.get());
    }

    void request(const StReq_PhotoReview &req)
    {
        GrellChannel *ch = channel.get();
        QMetaObject::invokeMethod(ch, [ch, req] { ch->requset(req); }, Qt::QueuedConnection);
    }

    // A stand-in that the test starts, not the channel, serving idx, with one more setting.
    static void startOwn(QProcess &p, int idx, const QString &name = QString(), const QString &value = QString())
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!name.isEmpty())
            env.insert(name, value);
        p.setProcessEnvironment(env);
        p.start(QString::fromUtf8(KOLV_STUB_GRELL), {QStringLiteral("--idx=%1").arg(idx), "-c"});
    }

    StReq_PhotoReview photoRequest(const QString &key)
    {
        StReq_PhotoReview req(key);
        req.data.img = photo;
        return req;
    }

    QStringList log() const
    {
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    int count(const QString &prefix) const
    {
        int n = 0;
        for (const QString &line : log())
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

    // The stand-ins that took the review of key, by pid, in order.
    QStringList reviewers(const QString &key) const
    {
        QStringList pids;
        for (const QString &line : log()) {
            const QStringList parts = line.split(' ');
            if (parts.size() == 3 && parts.at(0) == QLatin1String("review") && parts.at(2) == key)
                pids << parts.at(1);
        }
        return pids;
    }

    // A short wait for the worker in hand; once it is given up, the next may take its time however
    // busy the machine (set in the channel's thread as it gives up, before the request goes again).
    void shortWaitThenPatience(LogCapture &log)
    {
        channel->setReplyTimeout(1500);
        GrellChannel *ch = channel.get();
        log.onMessage = [ch](QtMsgType, const QString &msg) {
            if (msg.contains("worker treated as failed"))
                ch->setReplyTimeout(kNeverMs);
        };
    }

    // The one reply to key is the real answer, given by another stand-in than the one that took it first.
    void expectAnsweredByASecondWorker(const QString &key)
    {
        ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
        settle(500);
        ASSERT_EQ(rx.replies.size(), 1);
        EXPECT_EQ(rx.replies.at(0).key, key);
        EXPECT_EQ(rx.replies.at(0).code, 0) << rx.replies.at(0).msg.toStdString();
        const QStringList by = reviewers(key);
        ASSERT_EQ(by.size(), 2);
        EXPECT_NE(by.at(0), by.at(1)) << "the request went to the worker given up again";
        EXPECT_TRUE(rx.errors.isEmpty());
    }

    QString tmp, logPath, photo;
    Receiver rx;
    std::unique_ptr<GrellChannel> channel;
};

} // namespace

TEST_F(KolvChannel, DefaultWorkerIsBesideTheConsole)
{
    open(QString());
    EXPECT_EQ(channel->programPath(), QCoreApplication::applicationDirPath() + "/grell");
    EXPECT_EQ(channel->objectName(), QStringLiteral("GrellThread-1"));
}

TEST_F(KolvChannel, AbsentWorkerIsReportedOnceAfterThreeAttempts)
{
    QElapsedTimer t;
    t.start();
    open(tmp + "/no-such-grell");
    ASSERT_TRUE(waitFor([&] { return !rx.errors.isEmpty(); }, kNeverMs));
    // Attempts at about 0, 3 and 6 s; the fourth call, about 9 s, reports.
    EXPECT_GE(t.elapsed(), 8000);
    settle(4000);
    EXPECT_EQ(rx.errors, QStringList{QStringLiteral("计算核心初始化失败，请联系管理员")});
}

TEST_F(KolvChannel, RunningWorkerIsUsedAndNoneStarted)
{
    QProcess worker;
    worker.start(QString::fromUtf8(KOLV_STUB_GRELL), {"--idx=1", "-c"});
    ASSERT_TRUE(waitFor([&] { return count("listen") == 1; }, kNeverMs));
    open();
    request(photoRequest("k1"));
    ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
    EXPECT_EQ(rx.replies.at(0).key, QStringLiteral("k1"));
    EXPECT_EQ(count("start"), 1) << "the channel started a worker of its own";
    channel.reset();
    EXPECT_TRUE(worker.waitForFinished(kNeverMs)) << "the worker got its Quit";
    EXPECT_EQ(count("frame Quit"), 1);
}

TEST_F(KolvChannel, RepliesAreCutMatchedAndEmittedOnce)
{
    struct Case {
        const char *mode;
        int replies; // replies emitted for the awaited request
    };
    // split: one reply over three reads; double: the same reply twice in one read;
    // stale: another key's reply and the awaited one in one read; miskey: only another key.
    const Case cases[] = {{"review", 1}, {"split", 1}, {"double", 1}, {"stale", 1}, {"miskey", 0}, {"hang", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        QFile::remove(logPath);
        rx.replies.clear();
        rx.begins.clear();
        qputenv("STUB_MODE", c.mode);
        open();
        request(photoRequest(QStringLiteral("key-%1").arg(c.mode)));
        waitFor([&] { return !rx.replies.isEmpty(); }, c.replies ? kNeverMs : 0);
        settle(1200); // room for a wrongly repeated reply
        ASSERT_EQ(rx.replies.size(), c.replies);
        EXPECT_EQ(rx.begins, QStringList{photo});
        if (c.replies) {
            const StRep_PhotoReview &rep = rx.replies.at(0);
            EXPECT_EQ(rep.type, QStringLiteral("PhotoReview"));
            EXPECT_EQ(rep.key, QStringLiteral("key-%1").arg(c.mode));
            EXPECT_EQ(rep.code, 0);
            EXPECT_EQ(rep.msg, QStringLiteral("正常"));
            EXPECT_EQ(rep.data.imgFile, photo + ".out.jpg");
            EXPECT_EQ(rep.data.srcFile, photo);
        }
        EXPECT_EQ(count("start"), 1);
        channel.reset(); // also ends a hanging worker through its Quit
        EXPECT_TRUE(waitFor([&] { return count("exit") == 1; }, kNeverMs));
        EXPECT_EQ(count("frame Quit"), 1);
    }
}

TEST_F(KolvChannel, MissingPhotoIsAnsweredWithoutTheWorker)
{
    open();
    StReq_PhotoReview req("k-missing");
    req.data.img = tmp + "/none.png";
    request(req);
    ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
    EXPECT_EQ(rx.begins, QStringList{req.data.img});
    const StRep_PhotoReview &rep = rx.replies.at(0);
    EXPECT_EQ(rep.key, QStringLiteral("k-missing"));
    EXPECT_EQ(rep.code, 122);
    EXPECT_EQ(rep.msg, QStringLiteral("文件不存在"));
    EXPECT_EQ(rep.data.imgFile, req.data.img);
    EXPECT_EQ(rep.data.srcFile, req.data.img);
    EXPECT_EQ(rep.data.detail, QStringLiteral("文件不存在"));
    settle(500);
    EXPECT_EQ(count("frame PhotoReview"), 0);
}

TEST_F(KolvChannel, LostWorkerIsRestartedAndTheRequestSentAgain)
{
    qputenv("STUB_MODE", "dieonce");
    open();
    request(photoRequest("k-again"));
    ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
    settle(500);
    ASSERT_EQ(rx.replies.size(), 1);
    EXPECT_EQ(rx.replies.at(0).key, QStringLiteral("k-again"));
    EXPECT_EQ(count("die"), 1);
    EXPECT_EQ(count("start"), 2);
    EXPECT_EQ(count("frame PhotoReview k-again"), 2) << "the same frame went to both workers";
    EXPECT_TRUE(rx.errors.isEmpty());
}

TEST_F(KolvChannel, RequestThatKillsTheWorkerEveryTimeIsGivenUp)
{
    // Each worker dies on the request: it is restarted and sent the request once more, then the wait
    // ends with a failure of its own, instead of restarting the worker for ever.
    qputenv("STUB_MODE", "die");
    open();
    request(photoRequest("k-deadly"));
    ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
    settle(500);
    ASSERT_EQ(rx.replies.size(), 1);
    const StRep_PhotoReview &rep = rx.replies.at(0);
    EXPECT_EQ(rep.key, QStringLiteral("k-deadly"));
    EXPECT_EQ(rep.code, 131);
    EXPECT_EQ(rep.msg, QStringLiteral("内部错误：图片生成失败"));
    EXPECT_EQ(rep.data.srcFile, photo);
    EXPECT_EQ(rep.data.imgFile, photo);
    EXPECT_EQ(rep.data.detail, rep.msg);
    EXPECT_EQ(count("frame PhotoReview k-deadly"), 2);
    EXPECT_EQ(count("die"), 2);
    EXPECT_TRUE(rx.errors.isEmpty());

    // The channel serves on: the next request goes to the worker that is up.
    const int before = count("frame PhotoReview");
    request(photoRequest("k-next"));
    EXPECT_TRUE(waitFor([&] { return count("frame PhotoReview") > before; }, kNeverMs));
}

TEST_F(KolvChannel, WorkerThatStopsAnsweringIsTreatedAsFailed)
{
    // Alive but silent, or answering the key with another service type: when the wait runs out the
    // worker is ended as if it had died, a new one gets the request once more, then the photo fails
    // with 131 and the channel serves on.
    for (const char *how : {"silent", "othertype"}) {
        SCOPED_TRACE(how);
        QFile::remove(logPath);
        rx.replies.clear();
        LogCapture log;
        const QString mark = photo + "." + how;
        ASSERT_TRUE(QFile(mark).open(QIODevice::WriteOnly));
        open();
        channel->setReplyTimeout(1500);
        QElapsedTimer t;
        t.start();
        request(photoRequest(QStringLiteral("k-%1").arg(how)));
        ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
        EXPECT_GE(t.elapsed(), 3000) << "given up before two full waits";
        settle(500);
        ASSERT_EQ(rx.replies.size(), 1);
        const StRep_PhotoReview &rep = rx.replies.at(0);
        EXPECT_EQ(rep.key, QStringLiteral("k-%1").arg(how));
        EXPECT_EQ(rep.code, 131);
        EXPECT_EQ(rep.data.srcFile, photo);
        EXPECT_EQ(rep.data.detail, rep.msg);
        EXPECT_EQ(count(QStringLiteral("frame PhotoReview k-%1").arg(how)), 2);
        EXPECT_GE(count("start"), 2) << "the silent worker was not replaced";
        EXPECT_TRUE(rx.errors.isEmpty());

        // The next photo is answered as usual, however long a busy machine takes for it.
        ASSERT_TRUE(QFile::remove(mark));
        channel->setReplyTimeout(kNeverMs);
        request(photoRequest("k-after"));
        ASSERT_TRUE(waitFor([&] { return rx.replies.size() == 2; }, kNeverMs));
        EXPECT_EQ(rx.replies.at(1).key, QStringLiteral("k-after"));
        EXPECT_EQ(rx.replies.at(1).code, 0);
        channel.reset();

        // The log says why (read once the channel's thread has ended).
        const QString key = QStringLiteral("\"k-%1\"").arg(how);
        EXPECT_TRUE(log.contains(QtWarningMsg, "no reply to " + key + " within 1500 ms, worker treated as failed"))
            << log.dump();
        EXPECT_TRUE(log.contains(QtWarningMsg, "request given up " + key + " sent: 2")) << log.dump();
        if (QLatin1String(how) == QLatin1String("othertype")) {
            EXPECT_TRUE(log.contains(QtWarningMsg, "unexpected reply type \"PhotoDetect\" " + key)) << log.dump();
        }
    }
}

TEST_F(KolvChannel, WorkerThatStopsAnsweringOnceIsReplacedAndTheRequestAnswered)
{
    // The first worker stops answering; once killed, its socket still takes connections for a
    // second. The request must wait for it to be gone and get the new worker's real answer.
    qputenv("STUB_MODE", "stuckonce");
    LogCapture log;
    open();
    shortWaitThenPatience(log);
    request(photoRequest("k-stuck"));
    expectAnsweredByASecondWorker("k-stuck");
}

TEST_F(KolvChannel, StoppedWorkerThatTheChannelDidNotStartIsReplaced)
{
    // A worker left by an earlier console, stopped while it reviews: it cannot act on a Quit, so it
    // is ended through the pid in its lock file and a new worker answers.
    QProcess earlier;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("STUB_DELAY_MS", "60000"); // it is stopped long before it would answer
    earlier.setProcessEnvironment(env);
    earlier.setProgram(QString::fromUtf8(KOLV_STUB_GRELL));
    earlier.setArguments({"--idx=1", "-c"});
    qint64 pid = 0;
    ASSERT_TRUE(earlier.startDetached(&pid));
    ASSERT_TRUE(waitFor([&] { return count("listen") == 1; }, kNeverMs));

    LogCapture log;
    open();
    shortWaitThenPatience(log);
    request(photoRequest("k-stopped"));
    ASSERT_TRUE(waitFor([&] { return count("review") == 1; }, kNeverMs));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    expectAnsweredByASecondWorker("k-stopped");
    EXPECT_EQ(reviewers("k-stopped").value(0), QString::number(pid));
    EXPECT_EQ(count("start"), 2);
}

TEST_F(KolvChannel, LockNamingTheWorkerOfAnotherIndexKillsNothing)
{
    // The index's lock file names a pid that by now is this user's worker of another index (a pid
    // reused after a crash): when the silent worker is given up, that one is not ended.
    QProcess other, silent;
    startOwn(other, 2);
    ASSERT_TRUE(waitFor([&] { return count("listen") == 1; }, kNeverMs));
    startOwn(silent, 1, "STUB_MODE", "hang");
    ASSERT_TRUE(waitFor([&] { return count("listen") == 2; }, kNeverMs));
    {
        QFile lock(localServerLockPath("1"));
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
        lock.write(QByteArray::number(other.processId()) + "\n"
                   + QFileInfo(QString::fromUtf8(KOLV_STUB_GRELL)).fileName().toUtf8() + "\n"
                   + QSysInfo::machineHostName().toUtf8() + "\n");
    }

    LogCapture log;
    open();
    shortWaitThenPatience(log);
    request(photoRequest("k-other"));
    ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
    EXPECT_EQ(other.state(), QProcess::Running) << "the worker of index 2 was killed";
    // The silent one is asked to quit instead, and the request goes to a new worker once it has gone.
    EXPECT_EQ(count("frame Quit"), 1);
    EXPECT_EQ(rx.replies.at(0).code, 0) << rx.replies.at(0).msg.toStdString();
    EXPECT_EQ(reviewers("k-other").size(), 2);
}

TEST_F(KolvChannel, WorkerThatLostItsStartIsReaped)
{
    // The channel's worker waits before it looks at its name; meanwhile another one starts and
    // serves, so the channel's one finds it and ends. It is reaped, not left as a zombie.
    const QString go = QDir::tempPath() + "/go";
    qputenv("STUB_LISTEN_AFTER", go.toUtf8());
    open();
    ASSERT_TRUE(waitFor([&] { return count("start") == 1; }, kNeverMs));
    const QString mine = log().filter(QRegularExpression("^start ")).value(0).section(' ', 1, 1);
    QProcess first;
    startOwn(first, 1, "STUB_LISTEN_AFTER", "");
    ASSERT_TRUE(waitFor([&] { return count("listen") == 1; }, kNeverMs));
    request(photoRequest("k-race"));
    ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
    ASSERT_TRUE(QFile(go).open(QIODevice::WriteOnly));
    ASSERT_TRUE(waitFor([&] { return count("already served") == 1; }, kNeverMs));
    EXPECT_TRUE(waitFor([&] { return !QFileInfo::exists("/proc/" + mine); }, kNeverMs))
        << "the worker that lost its start is still there: " << QFile("/proc/" + mine + "/stat").fileName().toStdString();
}

TEST_F(KolvChannel, SlowWorkerIsNotStartedTwice)
{
    // The worker takes 2 s to listen: the attempt that the request makes at about 1 s finds it
    // alive and starts no second one; the timer's attempt at 3 s connects.
    qputenv("STUB_LISTEN_DELAY_MS", "2000");
    open();
    request(photoRequest("k-slow"));
    ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
    EXPECT_EQ(count("start"), 1);
    EXPECT_TRUE(rx.errors.isEmpty());
}

TEST_F(KolvChannel, CloseSendsExactlyOneQuit)
{
    open();
    request(photoRequest("k-q"));
    ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kNeverMs));
    channel.reset();
    ASSERT_TRUE(waitFor([&] { return count("exit") == 1; }, kNeverMs));
    QStringList quits;
    for (const QString &line : log())
        if (line.startsWith("frame Quit"))
            quits << line;
    ASSERT_EQ(quits.size(), 1);
    EXPECT_TRUE(QRegularExpression("^frame Quit [0-9a-f]{32}$").match(quits.at(0)).hasMatch()) << quits.at(0).toStdString();
    EXPECT_EQ(log().last(), QStringLiteral("exit"));
}

// Against the real worker once it is built beside the console (skipped until then).
TEST_F(KolvChannel, RealWorkerAnswersAReview)
{
    const QString grell = QStringLiteral(KOLV_TEST_BIN_DIR "/grell");
    if (!QFileInfo(grell).isExecutable())
        GTEST_SKIP() << "no worker built";
    open(grell);
    request(photoRequest("kolvreal"));
    // The worker loads the kits' models before it takes a request.
    ASSERT_TRUE(waitFor([&] { return !rx.replies.isEmpty(); }, kolvtest::kNeverWithModelsMs));
    EXPECT_EQ(rx.replies.at(0).key, QStringLiteral("kolvreal"));
    EXPECT_EQ(rx.replies.at(0).data.srcFile, photo);
    EXPECT_NE(rx.replies.at(0).code, 0) << "a text file is no photo";
}
