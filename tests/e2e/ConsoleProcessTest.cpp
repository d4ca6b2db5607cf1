// The console program itself under Xvfb, from a private copy of the program folder, with the worker
// that it starts: an unfinished folder task is offered at start, answered "是" with the keyboard, run to
// its end, shown in a screenshot (an artefact of the build), and the program is left through "退出";
// and a task whose console is killed part way is continued by the next one without filing twice.
#include "E2EUtil.h"
#include "XSession.h"

#include "HistoryDB.h"

#include <QApplication>
#include <QDir>
#include <QMap>
#include <QElapsedTimer>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>

#include "CiSkip.h"
#include "Wait.h"
#include <gtest/gtest.h>

#include <iostream>

#include <signal.h>
#include <unistd.h>

namespace {

const char kTaskName[] = "1700000000";

QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class KolvConsoleProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const QString bin = QStringLiteral(KOLV_TEST_BIN_DIR);
        if (!kolvtest::modelsBuilt(bin))
            KOLV_SKIP_OUTSIDE_CI() << "models missing in " << bin.toStdString() << "/model (run tools/models/build.sh)";
        const QString missing = e2e::XSession::missingTool();
        if (!missing.isEmpty())
            GTEST_SKIP() << missing.toStdString() << " is not installed (tools/deps.sh); the offscreen shot "
                                                     "console-after-batch-offscreen.png of the other end-to-end test stands in";
        binCopy = QDir::tempPath() + "/bin";
        const QString err = e2e::copyBin(bin, binCopy);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        ASSERT_TRUE(x.start()) << "Xvfb did not start";
    }

    void TearDown() override
    {
        if (kolv.state() != QProcess::NotRunning) {
            kolv.kill();
            kolv.waitForFinished(5000);
        }
        if (!binCopy.isEmpty())
            e2e::killCopies(binCopy);
    }

    QString xdotool(const QStringList &args) { return x.xdotool(args); }

    // Starts the console from the program folder's copy in the batch edition; its output goes to out.
    void startConsole(const QString &out)
    {
        kolv.setProcessEnvironment(x.environment());
        kolv.setWorkingDirectory(binCopy);
        kolv.setProcessChannelMode(QProcess::MergedChannels);
        kolv.setStandardOutputFile(out);
        kolv.start(binCopy + "/kolv", {"-d"});
    }

    bool running() const { return kolv.state() == QProcess::Running; }

    // Answers the offer to continue with "是": the default button takes the Return key.
    bool continueTask() { return x.pressReturn("提示", kolvtest::kNeverMs, [this] { return running(); }); }

    // Starts the console and answers the offer to continue. A console that reached no X server (seen
    // once on a loaded machine, where a killed console's server reset) is started again.
    bool startAndContinue(const QString &out)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            startConsole(out);
            if (!kolv.waitForStarted(kolvtest::kNeverMs))
                return false;
            if (continueTask())
                return true;
            if (!fileBytes(out).contains("could not connect to display"))
                return false;
            kolv.waitForFinished(kolvtest::kNeverMs);
            std::cout << "the console reached no X server; started again" << std::endl;
        }
        return false;
    }

    // The first window whose title is exactly title, waiting up to ms.
    QString window(const QString &title, int ms) { return x.window(title, ms, [this] { return running(); }); }

    e2e::XSession x;
    QString binCopy;
    QProcess kolv;
};

} // namespace

TEST_F(KolvConsoleProgram, ContinuesAnUnfinishedTaskAndShowsItsResult)
{
    const QString photoDir = QStringLiteral(KOLV_TEST_PHOTOS_DIR);
    const QString photos = QDir::tempPath() + "/photos";
    ASSERT_TRUE(QDir().mkpath(photos));
    // A pass, no face, an unreadable file and glasses.
    const QStringList files = {"p002.png", "p011.jpg", "p022.jpg", "p024.jpg"};
    for (const QString &f : files)
        ASSERT_TRUE(QFile::copy(photoDir + "/" + f, photos + "/" + f)) << f.toStdString();

    // The console's work root in this test's own home, with a task that a former run left unfinished.
    const QString root = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv";
    ASSERT_TRUE(QDir().mkpath(root));
    qApp->setProperty("TmpDir", root);
    {
        HistoryDB history;
        ASSERT_TRUE(history.isOpen());
        HistoryDB::TaskInfo info{HistoryDB::newId(), kTaskName, photos, QString(), 0, 1700000000, 0};
        history.add(info);
        history.focus(info.id);
    }

    const auto output = [] { return fileBytes(QDir::tempPath() + "/kolv.out").right(3000).toStdString(); };
    ASSERT_TRUE(startAndContinue(QDir::tempPath() + "/kolv.out")) << "the offer to continue was not shown or not answered; console output:\n"
                                << output();

    const QString task = root + "/img/" + kTaskName; // User/OutPutDir defaults to the image folder
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 300000 && kolv.state() == QProcess::Running
           && !(QFileInfo::exists(task + "/Result.xlsx")
                && QDir(task + "/Success").entryList(QDir::Files).size()
                           + QDir(task + "/Failure").entryList(QDir::Files).size()
                       == files.size()))
        QThread::msleep(200);
    ASSERT_EQ(kolv.state(), QProcess::Running) << "the console ended during the batch:\n" << output();
    ASSERT_TRUE(QFileInfo::exists(task + "/Result.xlsx")) << "the batch did not finish:\n" << output();

    // The worker is the one beside the console, started by its full path.
    EXPECT_FALSE(e2e::processesOf(binCopy + "/grell").isEmpty());

    // The window after the batch, as an artefact: the last photo, its reasons, the progress text.
    const QString main = window("照片合规批量处理客户端", kolvtest::kNeverMs);
    ASSERT_FALSE(main.isEmpty());
    QThread::msleep(1000); // the final progress text is painted
    const QString artefacts = QStringLiteral(KOLV_ARTEFACT_DIR);
    QDir().mkpath(artefacts);
    const QString shot = artefacts + "/console-after-batch.png";
    QFile::remove(shot);
    QProcess grab;
    grab.setProcessEnvironment(kolv.processEnvironment());
    grab.start(QStringLiteral(KOLV_E2E_GRAB), {shot, QString::number(main.toULongLong())});
    ASSERT_TRUE(grab.waitForFinished(kolvtest::kNeverMs));
    EXPECT_EQ(grab.exitCode(), 0) << grab.readAllStandardError().toStdString();
    const QImage image(shot);
    ASSERT_FALSE(image.isNull()) << "no screenshot at " << shot.toStdString();
    EXPECT_GE(image.width(), 600);
    EXPECT_GE(image.height(), 400);
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3)
            colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 100) << "the screenshot is blank";

    // Filed as the labels say: only the frontal portrait passes.
    EXPECT_EQ(QDir(task + "/Success").entryList(QDir::Files), QStringList({"p011.jpg"}));
    EXPECT_EQ(QDir(task + "/Failure").entryList(QDir::Files, QDir::Name),
              QStringList({"p002.png", "p022.jpg", "p024.jpg"}));
    EXPECT_EQ(QImageReader(task + "/Success/p011.jpg").size(), QSize(480, 640));
    EXPECT_EQ(fileBytes(task + "/Failure/p022.jpg"), fileBytes(photos + "/p022.jpg"));

    // "退出" (at its place in the form) ends the program normally, and the worker with it.
    xdotool({"mousemove", "--window", main, "562", "311", "click", "1"});
    EXPECT_TRUE(kolv.waitForFinished(kolvtest::kNeverMs)) << "the console did not close through 退出";
    EXPECT_EQ(kolv.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(kolv.exitCode(), 0);
    QElapsedTimer w;
    w.start();
    while (!e2e::processesOf(binCopy + "/grell").isEmpty() && w.elapsed() < kolvtest::kNeverMs)
        QThread::msleep(100);
    EXPECT_TRUE(e2e::processesOf(binCopy + "/grell").isEmpty()) << "the worker outlived the console";

    // The task is finished in the history, with one row per photo.
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "e2e-console");
    db.setDatabaseName(root + "/kolv.db3");
    ASSERT_TRUE(db.open());
    {
        QSqlQuery focus("SELECT val FROM `Base` WHERE name='focus'", db);
        ASSERT_TRUE(focus.next());
        EXPECT_EQ(focus.value(0).toString(), QString());
        QSqlQuery rows(QStringLiteral("SELECT count(*) FROM `%1`").arg(kTaskName), db);
        ASSERT_TRUE(rows.next());
        EXPECT_EQ(rows.value(0).toInt(), files.size());
    }
    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("e2e-console");
}

// The console is killed (kill -9) after it has filed photos whose rows it has not stored yet, then
// started again and the task continued: every photo ends with exactly one file, one row and one row
// of the report; numbered names only part the two photos whose names collide.
TEST_F(KolvConsoleProgram, KilledMidTaskAndContinuedFilesEachPhotoOnce)
{
    const QString photoDir = QStringLiteral(KOLV_TEST_PHOTOS_DIR);
    const QString photos = QDir::tempPath() + "/photos-killed";
    ASSERT_TRUE(QDir().mkpath(photos));
    QStringList files;
    for (const kolvtest::Photo &p : kolvtest::manifest(photoDir)) {
        ASSERT_TRUE(QFile::copy(photoDir + "/" + p.file, photos + "/" + p.file)) << p.file.toStdString();
        files << p.file;
    }
    ASSERT_GE(files.size(), 10);
    // Two different photos whose results want the same names (p011.jpg passes; both fail otherwise alike).
    ASSERT_TRUE(QFile::copy(photoDir + "/p011.jpg", photos + "/p011.x.jpg"));
    files << "p011.x.jpg";
    const int total = files.size();

    const QString root = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv";
    ASSERT_TRUE(QDir().mkpath(root));
    qApp->setProperty("TmpDir", root);
    const QString name = "1700000100";
    {
        HistoryDB history;
        ASSERT_TRUE(history.isOpen());
        HistoryDB::TaskInfo info{HistoryDB::newId(), name, photos, QString(), 0, name.toLongLong(), 0};
        history.add(info);
        history.focus(info.id);
    }
    const QString task = root + "/img/" + name; // User/OutPutDir defaults to the image folder
    const auto filed = [&task] {
        return QDir(task + "/Success").entryList(QDir::Files) + QDir(task + "/Failure").entryList(QDir::Files);
    };
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "e2e-killed");
    db.setDatabaseName(root + "/kolv.db3");
    ASSERT_TRUE(db.open());
    const auto scalar = [&db](const QString &sql) {
        QSqlQuery q(sql, db);
        return q.next() ? q.value(0).toString() : QString();
    };
    // -1 while the table cannot be read (the console holds it in a commit).
    const auto rowCount = [&] {
        bool ok = false;
        const int n = scalar(QStringLiteral("SELECT count(*) FROM `%1`").arg(name)).toInt(&ok);
        return ok ? n : -1;
    };

    // First run: killed once it has filed photos whose rows are not stored, after a commit if the
    // worker leaves time for one, else near the end.
    const QString out1 = QDir::tempPath() + "/kolv-killed-1.out";
    ASSERT_TRUE(startAndContinue(out1)) << fileBytes(out1).right(3000).toStdString();
    int stored = 0;
    QStringList before;
    QElapsedTimer t;
    t.start();
    // Looked at while the console is stopped, so that no commit slips in between the look and the kill.
    const pid_t console = pid_t(kolv.processId());
    for (;;) {
        ASSERT_LT(t.elapsed(), 600000) << "the batch did not get going:\n" << fileBytes(out1).right(3000).toStdString();
        ASSERT_EQ(kolv.state(), QProcess::Running) << fileBytes(out1).right(3000).toStdString();
        ASSERT_EQ(::kill(console, SIGSTOP), 0);
        stored = rowCount();
        before = filed();
        if (stored >= 0 && before.size() > stored && (stored > 0 || before.size() >= total - 3))
            break;
        ASSERT_EQ(::kill(console, SIGCONT), 0);
        QThread::msleep(100);
    }
    kolv.kill();
    ASSERT_TRUE(kolv.waitForFinished(kolvtest::kNeverMs));
    stored = rowCount();
    before = filed();
    std::cout << "killed with " << before.size() << " photos filed and " << stored << " rows stored" << std::endl;
    ASSERT_GT(before.size(), stored);
    ASSERT_EQ(scalar("SELECT val FROM `Base` WHERE name='focus'"), scalar("SELECT id FROM `History` WHERE name='" + name + "'"));

    // Second run continues the task to its end; the worker of the first is still up and serves it.
    const QString out2 = QDir::tempPath() + "/kolv-killed-2.out";
    ASSERT_TRUE(startAndContinue(out2)) << fileBytes(out2).right(3000).toStdString();
    t.restart();
    while (t.elapsed() < 600000 && kolv.state() == QProcess::Running && !fileBytes(out2).contains("save to"))
        QThread::msleep(200);
    ASSERT_TRUE(fileBytes(out2).contains("save to")) << "the continued task did not finish:\n"
                                                    << fileBytes(out2).right(3000).toStdString();
    EXPECT_EQ(scalar("SELECT val FROM `Base` WHERE name='focus'"), QString());

    // One row per photo; only the photos without a stored row were reviewed again.
    QMap<QString, bool> passed;
    {
        QSqlQuery q(QStringLiteral("SELECT path,success FROM `%1` ORDER BY rowid").arg(name), db);
        while (q.next()) {
            EXPECT_FALSE(passed.contains(q.value(0).toString())) << "two rows for " << q.value(0).toString().toStdString();
            passed.insert(q.value(0).toString(), q.value(1).toInt() != 0);
        }
    }
    EXPECT_EQ(passed.keys(), [&files] { QStringList f = files; f.sort(); return f; }());
    EXPECT_EQ(fileBytes(out2).count("request \"PhotoReview\""), total - stored);

    // One file per photo, where its row says, named after it; a number only for the colliding pair.
    const QStringList after = filed();
    EXPECT_EQ(after.size(), total) << after.join(' ').toStdString();
    for (const QString &f : after) {
        if (QFileInfo(f).completeBaseName().contains('_')) {
            EXPECT_TRUE(f.startsWith("p011_1.")) << f.toStdString() << " is a twin";
        }
    }
    for (auto it = passed.cbegin(); it != passed.cend(); ++it) {
        SCOPED_TRACE(it.key().toStdString());
        const QString base = QFileInfo(it.key()).baseName();
        const QString folder = task + (it.value() ? "/Success/" : "/Failure/");
        const QString suffix = it.value() ? "jpg" : QFileInfo(it.key()).suffix();
        const QString own = folder + base + "." + suffix;
        const QString numbered = folder + base + "_1." + suffix;
        EXPECT_TRUE(QFileInfo::exists(own) || (base == "p011" && QFileInfo::exists(numbered)));
    }
    EXPECT_TRUE(QFileInfo::exists(task + "/Success/p011.jpg") && QFileInfo::exists(task + "/Success/p011_1.jpg"))
        << "the two p011 photos both keep their result";

    // The report: a header and one row per photo.
    QProcess unzip;
    unzip.start("unzip", {"-p", task + "/Result.xlsx", "xl/worksheets/sheet1.xml"});
    unzip.waitForFinished(kolvtest::kNeverMs);
    EXPECT_EQ(QString::fromUtf8(unzip.readAllStandardOutput()).count("<row "), total + 1);

    db.close();
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase("e2e-killed");
}
