// One console per work root: the console program under Xvfb, with the stand-in worker in the place
// of grell, runs an unfinished task while a second console is started on the same work root, in the
// batch and in the single edition; a console killed outright, or a lock that cannot be read, leaves no
// lock that blocks the next; and a lock that cannot be taken is told as such.
#include "E2EUtil.h"
#include "WindowTestUtil.h"
#include "XSession.h"

#include "HistoryDB.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

namespace {

class KolvOneConsolePerRoot : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString missing = e2e::XSession::missingTool();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed (tools/deps.sh)";
        binCopy = QDir::tempPath() + "/bin";
        const QString err = e2e::copyBin(QStringLiteral(KOLV_TEST_BIN_DIR), binCopy);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        // The stand-in answers at once from the photos' own files: no models are needed.
        ASSERT_TRUE(QFile::remove(binCopy + "/grell"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(KOLV_STUB_WORKER), binCopy + "/grell"));
        ASSERT_TRUE(QFile::setPermissions(binCopy + "/grell", QFile::permissions(QStringLiteral(KOLV_STUB_WORKER))));
        ASSERT_TRUE(x.start()) << "Xvfb did not start";
        root = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv";
        stubLog = QDir::tempPath() + "/stub.log";
    }

    void TearDown() override
    {
        for (QProcess *p : consoles) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
            delete p;
        }
        if (!binCopy.isEmpty())
            e2e::killCopies(binCopy);
    }

    // A console from the program folder's copy; its output goes to a file of its own.
    QProcess *startConsole(const QStringList &args)
    {
        auto *p = new QProcess;
        consoles << p;
        QProcessEnvironment env = x.environment();
        env.insert("STUB_LOG", stubLog);
        env.insert("STUB_IMG_DIR", root + "/img");
        env.insert("STUB_DELAY_MS", "400");
        p->setProcessEnvironment(env);
        p->setWorkingDirectory(binCopy);
        p->setProcessChannelMode(QProcess::MergedChannels);
        p->setStandardOutputFile(QStringLiteral("%1/kolv-%2.out").arg(QDir::tempPath()).arg(consoles.size()));
        p->start(binCopy + "/kolv", args);
        return p;
    }

    QString output(int console) const
    {
        return QString::fromUtf8(readAll(QStringLiteral("%1/kolv-%2.out").arg(QDir::tempPath()).arg(console)).right(3000));
    }

    int stubLines(const QByteArray &prefix) const
    {
        int n = 0;
        for (const QByteArray &line : readAll(stubLog).split('\n'))
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

    e2e::XSession x;
    QString binCopy, root, stubLog;
    QList<QProcess *> consoles;
};

} // namespace

TEST_F(KolvOneConsolePerRoot, SecondConsoleIsRefusedAndTheFirstFilesEachPhotoOnce)
{
    const QString photos = QDir::tempPath() + "/photos";
    QStringList files, results; // the photos; their result files (a pass is a JPEG)
    for (int i = 0; i < 12; ++i) {
        const QString base = QStringLiteral("p%1").arg(i, 2, 10, QLatin1Char('0'));
        ASSERT_TRUE(makePhoto(photos + "/" + base + ".png", QColor::fromHsv(i * 30, 200, 200)));
        if (i % 3 == 0) {
            ASSERT_TRUE(writeText(photos + "/" + base + ".png.detail", "闭眼"));
        }
        files << base + ".png";
        results << base + (i % 3 == 0 ? ".png" : ".jpg");
    }
    // A task that an earlier run left unfinished, offered at the first console's start.
    const QString name = "1700000000";
    ASSERT_TRUE(QDir().mkpath(root));
    qApp->setProperty("TmpDir", root);
    {
        HistoryDB history;
        ASSERT_TRUE(history.isOpen());
        const HistoryDB::TaskInfo info{HistoryDB::newId(), name, photos, QString(), 0, name.toLongLong(), 0};
        history.add(info);
        history.focus(info.id);
    }

    QProcess *first = startConsole({"-d"});
    ASSERT_TRUE(first->waitForStarted(kolvtest::kNeverMs));
    const auto firstRuns = [first] { return first->state() == QProcess::Running; };
    ASSERT_TRUE(x.pressReturn("提示", kolvtest::kNeverMs, firstRuns, first->processId())) << output(1).toStdString();
    QElapsedTimer t;
    t.start();
    while (stubLines("review ") == 0 && firstRuns() && t.elapsed() < kolvtest::kNeverMs)
        QThread::msleep(50);
    ASSERT_GT(stubLines("review "), 0) << "the task did not start:\n" << output(1).toStdString();

    // A second console on the same work root, of either edition, is refused: one box, then it ends.
    for (const QStringList &args : {QStringList{"-d"}, QStringList{}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        QProcess *second = startConsole(args);
        ASSERT_TRUE(second->waitForStarted(kolvtest::kNeverMs));
        const auto secondRuns = [second] { return second->state() == QProcess::Running; };
        EXPECT_TRUE(x.pressReturn("提示", kolvtest::kNeverMs, secondRuns, second->processId()))
            << "no box of the second console:\n" << output(consoles.size()).toStdString();
        ASSERT_TRUE(second->waitForFinished(kolvtest::kNeverMs)) << "the second console went on after its box";
        EXPECT_EQ(second->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(second->exitCode(), 1);
        EXPECT_TRUE(output(consoles.size()).contains("work root in use")) << output(consoles.size()).toStdString();
    }

    // The first console's task runs to its end alone.
    const QString task = root + "/img/" + name; // User/OutPutDir defaults to the image folder
    t.restart();
    while (firstRuns() && !output(1).contains("save to") && t.elapsed() < 300000)
        QThread::msleep(100);
    ASSERT_TRUE(output(1).contains("save to")) << "the task did not finish:\n" << output(1).toStdString();

    EXPECT_EQ(stubLines("start "), 1) << "a worker was started for the second console";
    EXPECT_EQ(stubLines("review "), files.size());
    QStringList filed = QDir(task + "/Success").entryList(QDir::Files) + QDir(task + "/Failure").entryList(QDir::Files);
    filed.sort();
    EXPECT_EQ(filed, results);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "one-console");
        db.setDatabaseName(root + "/kolv.db3");
        ASSERT_TRUE(db.open());
        QStringList rows;
        {
            QSqlQuery q(QStringLiteral("SELECT path FROM `%1` ORDER BY rowid").arg(name), db);
            while (q.next())
                rows << q.value(0).toString();
        }
        EXPECT_EQ(rows, files);
        db.close();
    }
    QSqlDatabase::removeDatabase("one-console");
    // Only the first console wrote to the log.
    EXPECT_EQ(QString::fromUtf8(readAll(root + "/log/kolv.log")).count("Run as preset"), 1);

    // A console killed outright leaves its lock behind; the next start takes it over.
    first->kill();
    ASSERT_TRUE(first->waitForFinished(kolvtest::kNeverMs));
    ASSERT_TRUE(QFileInfo::exists(root + "/kolv.lock"));
    QProcess *next = startConsole({"-d"});
    ASSERT_TRUE(next->waitForStarted(kolvtest::kNeverMs));
    const auto nextRuns = [next] { return next->state() == QProcess::Running; };
    EXPECT_FALSE(x.window("照片合规批量处理客户端", kolvtest::kNeverMs, nextRuns, next->processId()).isEmpty())
        << output(consoles.size()).toStdString();
    EXPECT_TRUE(x.window("提示", 0, nextRuns, next->processId()).isEmpty());
    EXPECT_TRUE(nextRuns());
}

TEST_F(KolvOneConsolePerRoot, UnreadableLockIsTakenOverAndOneThatCannotBeTakenIsTold)
{
    const QString lock = root + "/kolv.lock";
    const struct {
        const char *what;
        bool folder; // else junk, left long ago
        bool starts;
    } cases[] = {{"old junk", false, true}, {"a folder", true, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(lock).removeRecursively();
        QFile::remove(lock);
        ASSERT_TRUE(QDir().mkpath(c.folder ? lock : root));
        if (!c.folder) {
            ASSERT_TRUE(writeText(lock, "junk"));
            const QDateTime old = QDateTime::currentDateTime().addSecs(-600);
            QFile f(lock);
            ASSERT_TRUE(f.open(QIODevice::ReadWrite) && f.setFileTime(old, QFileDevice::FileModificationTime));
        }
        QProcess *console = startConsole({"-d"});
        ASSERT_TRUE(console->waitForStarted(kolvtest::kNeverMs));
        const auto runs = [console] { return console->state() == QProcess::Running; };
        if (c.starts) {
            EXPECT_FALSE(x.window("照片合规批量处理客户端", kolvtest::kNeverMs, runs, console->processId()).isEmpty())
                << output(consoles.size()).toStdString();
            EXPECT_TRUE(x.window("提示", 0, runs, console->processId()).isEmpty());
            EXPECT_TRUE(runs());
            console->kill();
            ASSERT_TRUE(console->waitForFinished(kolvtest::kNeverMs));
            continue;
        }
        EXPECT_TRUE(x.pressReturn("提示", kolvtest::kNeverMs, runs, console->processId()))
            << "no box:\n" << output(consoles.size()).toStdString();
        ASSERT_TRUE(console->waitForFinished(kolvtest::kNeverMs)) << "the console went on after its box";
        EXPECT_EQ(console->exitCode(), 1);
        const QString out = output(consoles.size());
        EXPECT_TRUE(out.contains(QStringLiteral("无法锁定工作目录：%1").arg(lock))) << out.toStdString();
        EXPECT_FALSE(out.contains("work root in use")) << out.toStdString();
        EXPECT_TRUE(QFileInfo(lock).isDir());
    }
}
