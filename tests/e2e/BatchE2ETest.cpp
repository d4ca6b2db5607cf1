// A whole batch task over the labelled photos, with the console's window in this process and the real
// worker behind it: the window is closed part way, a new window continues the task after "是", and
// the filed photos, the task's rows and the report are checked against the labels.
#include "CiSkip.h"
#include "E2EUtil.h"
#include "LogCapture.h"
#include "WindowTestUtil.h"

#include "common/protocol/ErrorCode.h"

#include "GrellChannel.h"
#include "common/protocol/LocalName.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImageReader>
#include <QLocalSocket>
#include <QLabel>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QVariant>

#include <atomic>
#include <iostream>

namespace {

struct Row {
    QString path;
    bool success;
    QString message;
};

// kolv.db3 read over a connection of its own, beside the window's.
class Db
{
public:
    explicit Db(const QString &file)
    {
        db = QSqlDatabase::addDatabase("QSQLITE", "e2e-inspect");
        db.setDatabaseName(file);
        db.open();
    }
    ~Db()
    {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("e2e-inspect");
    }
    QString value(const QString &sql)
    {
        QSqlQuery q(sql, db);
        return q.next() ? q.value(0).toString() : QString("?");
    }
    QList<Row> rows(const QString &task)
    {
        QList<Row> out;
        QSqlQuery q(QString("SELECT path,success,message FROM `%1` ORDER BY rowid").arg(task), db);
        while (q.next())
            out << Row{q.value(0).toString(), q.value(1).toInt() != 0, q.value(2).toString()};
        return out;
    }
    QSqlDatabase db;
};

// The reasons of a failed row back as codes; -999 for a text that is no code's text.
QList<int> reasonCodes(const QString &message)
{
    static QMap<QString, int> byText;
    if (byText.isEmpty()) {
        for (int code = -1; code <= 139; ++code) {
            const QString text = errorText(code);
            if (!text.isEmpty() && (code <= 0 || code >= 101) && !byText.contains(text))
                byText.insert(text, code);
        }
    }
    QList<int> out;
    for (const QString &reason : message.split(',', Qt::SkipEmptyParts))
        out << byText.value(reason, -999);
    return out;
}

// Verdicts of the console's default request (white background asked for, glasses refused) that differ
// from a photo's label, each looked at: the extra codes accepted for it while the face kit and the
// framing are still being calibrated. Keep this list short and explain every entry; a new difference
// fails the test, and each one here is printed on every run.
const QMap<QString, QList<int>> &knownDifferences()
{
    static const QMap<QString, QList<int>> diffs = {
        // Frontal, plain light-grey background, white T-shirt. Segmented onto white, the T-shirt is
        // within the body search's colour distance of white, so the body ends at the neck (p008: face box
        // top 271, width 401) or at shirt folds (p019: 107 px off centre); p010's hair bun touches the
        // top edge, so the whole height is framed and the face box top lands at 282.
        {"p008.jpg", {ErrHeadTooLow, ErrFaceTooWide}},
        {"p010.jpg", {ErrHeadTooLow}},
        {"p019.jpg", {ErrHeadNotCentred}},
        // A speaker at a lectern, mouth visibly open: rejected, but for the framed head's height and
        // position; the kit scores the mouth open, but Face/MouthClose is off by default.
        {"p009.png", {ErrHeadTooHigh, ErrHeadNotCentred}},
        {"p020.jpg", {ErrHeadTooHigh, ErrHeadNotCentred}},
    };
    return diffs;
}

// The report's sheet and strings, unpacked with unzip.
QString reportXml(const QString &xlsx, const char *member)
{
    QProcess p;
    p.start("unzip", {"-p", xlsx, member});
    p.waitForFinished(kolvtest::kNeverMs);
    return QString::fromUtf8(p.readAllStandardOutput());
}

class KolvEndToEnd : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        const QString bin = QStringLiteral(KOLV_TEST_BIN_DIR);
        if (!kolvtest::modelsBuilt(bin))
            KOLV_SKIP_OUTSIDE_CI() << "models missing in " << bin.toStdString() << "/model (run tools/models/build.sh)";
        if (QStandardPaths::findExecutable("unzip").isEmpty())
            GTEST_SKIP() << "unzip is not installed (tools/deps.sh)";
        binCopy = root + "/bin";
        const QString err = e2e::copyBin(bin, binCopy);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        // The worker writes its output into the image folder of the work root that it names itself.
        imgDir = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv/img";
        ASSERT_TRUE(QDir().mkpath(imgDir));
        qApp->setProperty("ImgDir", imgDir);
        qApp->setProperty("IsMulti", true);
        // The console's own look, for the offscreen shot.
        qApp->setStyleSheet(QStringLiteral("file:///:/qss/kolv.qss"));
    }
    void TearDown() override
    {
        qApp->setStyleSheet(QString());
        WindowTest::TearDown();
        if (!binCopy.isEmpty())
            e2e::killCopies(binCopy);
    }
    bool workerGone(int ms)
    {
        return waitFor([this] { return e2e::processesOf(binCopy + "/grell").isEmpty(); }, ms);
    }

    // A folder task of six photos whose worker is stopped (SIGSTOP) at the third request: the worker
    // is ended when the wait for its reply runs out (shortened here), and a new one answers the rest.
    void stoppedWorkerIsReplaced()
    {
        const QString photoDir = QStringLiteral(KOLV_TEST_PHOTOS_DIR);
        const QList<e2e::Photo> labels = e2e::manifest(photoDir);
        ASSERT_GE(labels.size(), 6) << "manifest.csv not readable in " << photoDir.toStdString();
        QStringList files;
        for (const e2e::Photo &p : labels)
            files << p.file;
        files.sort();
        files = files.mid(0, 6);
        for (const QString &f : files)
            ASSERT_TRUE(QFile::copy(photoDir + "/" + f, photos + "/" + f)) << f.toStdString();

        int sent = 0;
        std::atomic<int> answered{0};
        pid_t stopped = 0;
        QElapsedTimer sinceStop;
        // Only the stopped worker's wait is shortened: set in the channel's thread as the second reply
        // comes in, before the third request goes out, and lifted there as that worker is given up.
        // Every other wait is the channel's own, which the real models' load needs on a busy machine.
        LogCapture log;
        open(binCopy + "/grell", [&](MainWindow *w) {
            GrellChannel *ch = &w->workerChannel();
            QObject::connect(ch, &GrellChannel::reply, ch, [ch, &answered](const StRep_PhotoReview &) {
                if (++answered == 2)
                    ch->setReplyTimeout(20000);
            }, Qt::DirectConnection);
            log.onMessage = [ch](QtMsgType, const QString &msg) {
                if (msg.contains("worker treated as failed"))
                    ch->setReplyTimeout(GrellChannel::kReplyTimeoutMs);
            };
            QObject::connect(w, &MainWindow::requestPhotoReview, [&](const StReq_PhotoReview &) {
                if (++sent != 3)
                    return;
                const QList<pid_t> workers = e2e::workersOf(binCopy + "/grell");
                ASSERT_EQ(workers.size(), 1);
                stopped = workers.front();
                ASSERT_EQ(::kill(stopped, SIGSTOP), 0);
                sinceStop.start();
            });
        });
        win->setBusy(true);
        win->doMany(photos, QString());
        win->setBusy(false);
        ASSERT_NE(stopped, 0);
        std::cout << "task ended " << sinceStop.elapsed() << " ms after the worker was stopped" << std::endl;
        EXPECT_LT(sinceStop.elapsed(), 600000);
        EXPECT_FALSE(e2e::processesOf(binCopy + "/grell").contains(stopped)) << "the stopped worker is still there";

        Db db(workDir + "/kolv.db3");
        const QString name = db.value("SELECT name FROM `History`");
        const QList<Row> rows = db.rows(name);
        ASSERT_EQ(rows.size(), files.size());
        for (const Row &row : rows)
            EXPECT_FALSE(row.message.contains(errorText(ErrImageNotProduced))) << row.path.toStdString();
        const QString sheet = reportXml(outRoot + "/" + name + "/Result.xlsx", "xl/worksheets/sheet1.xml");
        EXPECT_EQ(sheet.count("<row "), files.size() + 1);
        const QString strings = reportXml(outRoot + "/" + name + "/Result.xlsx", "xl/sharedStrings.xml");
        EXPECT_FALSE(strings.contains("内部错误"));
    }

    QString binCopy;
};

} // namespace

TEST_F(KolvEndToEnd, FolderTaskClosedAndContinuedOverTheRealWorker)
{
    const QString photoDir = QStringLiteral(KOLV_TEST_PHOTOS_DIR);
    const QList<e2e::Photo> labels = e2e::manifest(photoDir);
    ASSERT_GE(labels.size(), 10) << "manifest.csv not readable in " << photoDir.toStdString();
    QMap<QString, e2e::Photo> byName;
    for (const e2e::Photo &p : labels) {
        ASSERT_TRUE(QFile::copy(photoDir + "/" + p.file, photos + "/" + p.file)) << p.file.toStdString();
        byName.insert(p.file, p);
    }
    const int total = labels.size();
    const QString worker = binCopy + "/grell";

    // First run: the operator closes the window while the seventh photo (p007, a pass) is under review.
    open(worker);
    int sent = 0;
    QObject::connect(win.get(), &MainWindow::requestPhotoReview, [this, &sent](const StReq_PhotoReview &) {
        if (++sent == 7)
            win->close();
    });
    win->setBusy(true);
    win->doMany(photos, QString());
    win->setBusy(false);
    EXPECT_EQ(sent, 7);

    QString id, name;
    {
        Db db(workDir + "/kolv.db3");
        id = db.value("SELECT id FROM `History`");
        name = db.value("SELECT name FROM `History`");
        EXPECT_EQ(db.value("SELECT val FROM `Base` WHERE name='focus'"), id) << "a stopped task stays marked";
        EXPECT_EQ(db.rows(name).size(), 6);
    }
    const QString task = outRoot + "/" + name;
    EXPECT_TRUE(QFileInfo::exists(task + "/Result.xlsx")) << "the report is written after a stop too";

    // The window goes as at the end of the program; its worker quits after the photo in hand.
    closeWindow();
    EXPECT_TRUE(workerGone(kolvtest::kNeverMs)) << "the worker did not quit after the console closed";

    // Restart: the new window offers the unfinished task and continues it after "是".
    answerer.boxAnswers = QStringList{"是"};
    QString firstProgress;
    open(worker, [this, &firstProgress](MainWindow *w) {
        QObject::connect(w, &MainWindow::requestPhotoReview, [this, &firstProgress](const StReq_PhotoReview &) {
            if (firstProgress.isEmpty())
                firstProgress = child<QLabel>("lb_msg")->text();
        });
    });
    ASSERT_EQ(answerer.boxes.size(), 1);
    EXPECT_EQ(answerer.boxes[0].text, "检测到未完成任务，是否继续？");
    EXPECT_EQ(firstProgress, QString("6 / %1").arg(total));
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), QString("任务已完成，%1 / %1").arg(total));

    // What the operator sees after the batch, as an artefact (offscreen; the Xvfb shot is the other test's).
    const QString artefacts = QStringLiteral(KOLV_ARTEFACT_DIR);
    QDir().mkpath(artefacts);
    win->grab().save(artefacts + "/console-after-batch-offscreen.png");

    // Every photo is filed exactly once: a pass as the worker's 480x640 JPEG in Success, a failure
    // as its own bytes in Failure.
    const QStringList success = names(task + "/Success");
    const QStringList failure = names(task + "/Failure");
    EXPECT_EQ(success.size() + failure.size(), total)
        << success.join(' ').toStdString() << " | " << failure.join(' ').toStdString();
    QMap<QString, QString> filedAs; // base name -> "Success"/"Failure"
    for (const QString &f : success)
        filedAs.insert(QFileInfo(f).completeBaseName(), "Success");
    for (const QString &f : failure) {
        const QString base = QFileInfo(f).completeBaseName();
        EXPECT_FALSE(filedAs.contains(base)) << f.toStdString() << " filed twice";
        filedAs.insert(base, "Failure");
    }

    Db db(workDir + "/kolv.db3");
    EXPECT_EQ(db.value("SELECT val FROM `Base` WHERE name='focus'"), "") << "a finished task is no longer marked";
    EXPECT_EQ(db.value("SELECT startcount FROM `History`"), "2");
    const QList<Row> rows = db.rows(name);
    EXPECT_EQ(rows.size(), total);
    QSet<QString> seen;
    int disagreements = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.path.toStdString());
        EXPECT_FALSE(seen.contains(row.path)) << "two rows for one photo";
        seen.insert(row.path);
        ASSERT_TRUE(byName.contains(row.path)) << "a row for a photo that is not in the folder";
        const e2e::Photo &label = byName[row.path];
        const QString base = QFileInfo(row.path).completeBaseName();
        const QList<int> codes = row.success ? QList<int>{0} : reasonCodes(row.message);
        const QList<int> accepted = label.accept + knownDifferences().value(row.path);
        EXPECT_FALSE(codes.contains(-999)) << "a reason that is no code's text: " << row.message.toStdString();
        // Detail mode lists every failing check; the label names the main reasons, so one of them must be there.
        bool agrees = false;
        bool labelAgrees = false;
        for (int c : codes) {
            agrees = agrees || accepted.contains(c);
            labelAgrees = labelAgrees || label.accept.contains(c);
        }
        if (!labelAgrees) {
            ++disagreements;
            std::cout << "verdict differs from label: " << row.path.toStdString() << " ("
                      << (row.success ? QString("pass") : row.message).toStdString() << "), label "
                      << label.decision.toStdString() << std::endl;
        }
        EXPECT_TRUE(agrees) << "verdict " << (row.success ? "pass" : row.message.toStdString());
        EXPECT_EQ(row.message.isEmpty(), row.success);
        if (row.success) {
            EXPECT_TRUE(label.accept.contains(0) || knownDifferences().value(row.path).contains(0));
            EXPECT_EQ(filedAs.value(base), "Success");
            const QString out = task + "/Success/" + base + ".jpg";
            QImageReader reader(out);
            EXPECT_EQ(reader.format(), QByteArray("jpeg")) << out.toStdString();
            EXPECT_EQ(reader.size(), QSize(480, 640)) << out.toStdString();
        } else {
            EXPECT_EQ(filedAs.value(base), "Failure");
            EXPECT_EQ(readAll(task + "/Failure/" + row.path), readAll(photoDir + "/" + row.path))
                << "a failed photo is filed with its own bytes";
        }
    }
    // Passing photos of the labels end up in Success; rejected ones never do.
    for (const e2e::Photo &p : labels) {
        SCOPED_TRACE(p.file.toStdString());
        const QString base = QFileInfo(p.file).completeBaseName();
        if (p.decision == "pass" && !knownDifferences().contains(p.file)) {
            EXPECT_EQ(filedAs.value(base), "Success");
        }
        if (p.decision != "pass" && !p.accept.contains(0)) {
            EXPECT_EQ(filedAs.value(base), "Failure");
        }
    }
    std::cout << "photos " << total << ", passed " << success.size() << ", verdicts differing from labels "
              << disagreements << std::endl;

    // The report: a header and one row per photo, every file name in it.
    const QString sheet = reportXml(task + "/Result.xlsx", "xl/worksheets/sheet1.xml");
    const QString strings = reportXml(task + "/Result.xlsx", "xl/sharedStrings.xml") + sheet;
    EXPECT_EQ(sheet.count("<row "), total + 1);
    for (const e2e::Photo &p : labels)
        EXPECT_TRUE(strings.contains(">" + p.file + "<")) << p.file.toStdString() << " missing in Result.xlsx";

    // The photo given up at the close was reviewed again; what the worker wrote for it then is noted.
    const QStringList left = names(imgDir);
    if (!left.isEmpty())
        std::cout << "left in the worker's image folder: " << left.join(' ').toStdString() << std::endl;

    // The operator's photos are untouched.
    for (const e2e::Photo &p : labels)
        EXPECT_EQ(readAll(photos + "/" + p.file), readAll(photoDir + "/" + p.file)) << p.file.toStdString();
}

TEST_F(KolvEndToEnd, WorkerStoppedMidTaskIsReplaced)
{
    stoppedWorkerIsReplaced();
}

// The same with a worker that was running before the console started (left by an earlier console).
TEST_F(KolvEndToEnd, WorkerRunningBeforeTheConsoleAndStoppedMidTaskIsReplaced)
{
    QProcess earlier;
    earlier.setWorkingDirectory(binCopy);
    earlier.setStandardOutputFile(QProcess::nullDevice());
    earlier.setStandardErrorFile(QProcess::nullDevice());
    earlier.start(binCopy + "/grell", {"--idx=1", "-c"});
    ASSERT_TRUE(earlier.waitForStarted(5000));
    ASSERT_TRUE(waitFor([] {
        QLocalSocket probe;
        probe.connectToServer(localServerName("1"));
        return probe.waitForConnected(200);
    }, kolvtest::kNeverMs)) << "the worker did not listen";
    stoppedWorkerIsReplaced();
    EXPECT_TRUE(waitFor([&] { return earlier.state() == QProcess::NotRunning; }, kolvtest::kNeverMs));
}
