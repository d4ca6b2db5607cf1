// Batch tasks end to end over the stand-in worker: filing into Success and Failure, the task's rows,
// the report, the history's running mark, and continuing a task after the window was closed.
#include "WindowTestUtil.h"

#include "GrellChannel.h"
#include "HistoryDB.h"
#include "TaskDB.h"
#include "kolv/Config/AppConfig.h"
#include "kolv/Config/UserConfig.h"

#include <QApplication>
#include <QRegularExpression>
#include <QSqlRecord>

#include <QDateTime>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTimer>
#include <QVariant>

#include <algorithm>

namespace {

struct Row {
    QString path;
    int success;
    QString message;
    bool operator==(const Row &o) const { return path == o.path && success == o.success && message == o.message; }
};

std::ostream &operator<<(std::ostream &os, const Row &r)
{
    return os << "{" << r.path.toStdString() << "," << r.success << "," << r.message.toStdString() << "}";
}

// Reads kolv.db3 over a connection of its own, beside the window's.
class DbView
{
public:
    explicit DbView(const QString &file)
    {
        db = QSqlDatabase::addDatabase("QSQLITE", "inspect");
        db.setDatabaseName(file);
        db.open();
    }
    ~DbView()
    {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase("inspect");
    }
    QList<QVariantMap> tasks()
    {
        QList<QVariantMap> out;
        QSqlQuery q("SELECT id,name,workpath,createtime,startcount,listfile,sourcetype FROM `History`", db);
        while (q.next()) {
            QVariantMap m;
            for (int i = 0; i < 7; ++i)
                m.insert(q.record().fieldName(i), q.value(i));
            out << m;
        }
        return out;
    }
    QString focus()
    {
        QSqlQuery q("SELECT val FROM `Base` WHERE name='focus'", db);
        return q.next() ? q.value(0).toString() : QString("?");
    }
    std::vector<Row> rows(const QString &task)
    {
        std::vector<Row> out;
        QSqlQuery q(QString("SELECT path,success,message FROM `%1` ORDER BY rowid").arg(task), db);
        while (q.next())
            out.push_back({q.value(0).toString(), q.value(1).toInt(), q.value(2).toString()});
        return out;
    }
    QSqlDatabase db;
};

class KolvBatch : public WindowTest
{
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        qApp->setProperty("IsMulti", true);
    }
    QString dbFile() const { return workDir + "/kolv.db3"; }
    // A new task over the photos, the window closed while the nth photo awaits its reply; the
    // stand-in answers at once again afterwards.
    void runUntilClosedAt(int n)
    {
        qputenv("STUB_DELAY_MS", "200");
        open();
        int sent = 0;
        QObject::connect(win.get(), &MainWindow::requestPhotoReview, [this, n, &sent](const StReq_PhotoReview &) {
            // Posted now, the close comes before the nth photo's reply can, however slowly the
            // window's thread runs.
            if (++sent == n)
                QTimer::singleShot(0, win.get(), [this] { win->close(); });
        });
        win->setBusy(true);
        win->doMany(photos, QString());
        win->setBusy(false);
        EXPECT_EQ(sent, n);
        qputenv("STUB_DELAY_MS", "0");
    }
    void photo(const QString &name, const char *failDetail = nullptr, const QString &dir = QString())
    {
        const QString path = (dir.isEmpty() ? photos : dir) + "/" + name;
        ASSERT_TRUE(makePhoto(path, QColor::fromRgb(qHash(name) | 0xff000000u)));
        if (failDetail) {
            ASSERT_TRUE(writeText(path + ".detail", failDetail));
        }
    }
    // "查看结果" where no program can open a folder: the text of the box that names the folder instead.
    QString resultsWithoutAFileManager()
    {
        answerer.boxes.clear();
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", (root + "/no-programs").toLocal8Bit());
        qunsetenv("BROWSER");
        qunsetenv("DEFAULT_BROWSER");
        child<QPushButton>("btn_dir")->click();
        qputenv("PATH", path);
        return answerer.boxes.size() == 1 && answerer.boxes[0].title == "提示" ? answerer.boxes[0].text : QString();
    }
    // The text of the report's cells, when an unzip program is at hand.
    static QString reportText(const QString &xlsx)
    {
        const QString unzip = QStandardPaths::findExecutable("unzip");
        if (unzip.isEmpty())
            return QString();
        QProcess p;
        p.start(unzip, {"-p", xlsx});
        p.waitForFinished(kolvtest::kNeverMs);
        return QString::fromUtf8(p.readAllStandardOutput());
    }
};

} // namespace

TEST_F(KolvBatch, FolderTaskFilesEveryPhotoAndWritesTheReport)
{
    photo("a.png");
    photo("a.jpg");
    photo("b.JPG", "闭眼,嘴巴张开");
    photo("C.jpeg");
    photo("d.x.png", ",闭眼,");
    ASSERT_TRUE(writeText(photos + "/notes.txt", "not a photo"));
    photo("x.jpg", nullptr, photos + "/sub");
    // The output root does not exist yet: it is made.
    outRoot = root + "/out/nested";
    CUserConfig::instance().set("User/OutPutDir", outRoot);

    open();
    QStringList busy;
    QObject::connect(win.get(), &MainWindow::requestPhotoReview, [this, &busy](const StReq_PhotoReview &) {
        busy << QString::number(child<QPushButton>("btn_doMany")->isEnabled())
                    + QString::number(child<QPushButton>("btn_doOne")->isEnabled());
    });
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    answerer.fileAnswers = QStringList{photos};
    child<QPushButton>("btn_doMany")->click();
    const qint64 after = QDateTime::currentSecsSinceEpoch();

    EXPECT_EQ(answerer.dialogTitles, QStringList({"选择审核文件夹"}));
    EXPECT_EQ(busy, QStringList({"00", "00", "00", "00", "00"}));
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，5 / 5");
    EXPECT_TRUE(child<QPushButton>("btn_dir")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("btn_doMany")->isEnabled());
    EXPECT_TRUE(answerer.boxes.isEmpty());

    DbView db(dbFile());
    const QList<QVariantMap> tasks = db.tasks();
    ASSERT_EQ(tasks.size(), 1);
    const QString name = tasks[0]["name"].toString();
    EXPECT_TRUE(HistoryDB::isTaskName(name));
    EXPECT_GE(name.toLongLong(), before);
    EXPECT_LE(name.toLongLong(), after);
    EXPECT_EQ(tasks[0]["createtime"].toLongLong(), name.toLongLong());
    EXPECT_EQ(tasks[0]["workpath"].toString(), photos);
    EXPECT_EQ(tasks[0]["listfile"].toString(), "");
    EXPECT_EQ(tasks[0]["sourcetype"].toInt(), 0);
    EXPECT_EQ(tasks[0]["startcount"].toInt(), 1);
    EXPECT_EQ(db.focus(), "");

    // In name order; a.png and a.jpg both keep their result.
    const std::vector<Row> want = {{"C.jpeg", 1, ""}, {"a.jpg", 1, ""}, {"a.png", 1, ""},
                                   {"b.JPG", 0, "闭眼,嘴巴张开"}, {"d.x.png", 0, ",闭眼,"}};
    EXPECT_EQ(db.rows(name), want);
    const QString task = outRoot + "/" + name;
    EXPECT_EQ(names(task + "/Success"), QStringList({"C.jpg", "a.jpg", "a_1.jpg"}));
    EXPECT_EQ(readAll(task + "/Success/a.jpg"), readAll(photos + "/a.jpg"));
    EXPECT_EQ(readAll(task + "/Success/a_1.jpg"), readAll(photos + "/a.png"));
    EXPECT_EQ(names(task + "/Failure"), QStringList({"b.JPG", "d.png"}));
    EXPECT_EQ(readAll(task + "/Failure/d.png"), readAll(photos + "/d.x.png"));
    EXPECT_TRUE(names(imgDir).isEmpty());
    // The operator's photos are all still there.
    EXPECT_EQ(names(photos).filter(QRegularExpression("\\.(png|jpg|JPG|jpeg)$")).size(), 5);

    ASSERT_TRUE(readAll(task + "/Result.xlsx").startsWith("PK"));
    const QString cells = reportText(task + "/Result.xlsx");
    if (!cells.isEmpty()) {
        for (const char *cell : {"C.jpeg", "a.jpg", "a.png", "b.JPG", "d.x.png", "闭眼,嘴巴张开"})
            EXPECT_TRUE(cells.contains(QString::fromUtf8(cell))) << cell;
    }
}

TEST_F(KolvBatch, ClosedTaskIsContinuedWithoutSkippingOrRepeating)
{
    for (const char *name : {"p1.png", "p2.png", "p3.png", "p4.png", "p5.png", "p6.png", "p7.png", "p8.png"})
        photo(name, QByteArray(name).startsWith("p3") || QByteArray(name).startsWith("p6") ? "闭眼" : nullptr);

    // The window is closed while the fourth photo awaits its reply.
    runUntilClosedAt(4);

    QString name;
    QString id;
    {
        DbView db(dbFile());
        ASSERT_EQ(db.tasks().size(), 1);
        name = db.tasks()[0]["name"].toString();
        id = db.tasks()[0]["id"].toString();
        // Stopped: still marked running, and the report holds what was answered.
        EXPECT_EQ(db.focus(), id);
        EXPECT_EQ(db.rows(name), std::vector<Row>({{"p1.png", 1, ""}, {"p2.png", 1, ""}, {"p3.png", 0, "闭眼"}}));
    }
    const QString task = outRoot + "/" + name;
    EXPECT_TRUE(QFileInfo::exists(task + "/Result.xlsx"));
    closeWindow();

    // Meanwhile a reviewed photo went and a new one came, ahead of the others in name order.
    ASSERT_TRUE(QFile::remove(photos + "/p2.png"));
    photo("p0.png");

    qputenv("STUB_DELAY_MS", "0");
    answerer.boxAnswers = QStringList{"是"};
    QString firstProgress;
    QList<bool> busyDuring;
    open(QString(), [this, &firstProgress, &busyDuring](MainWindow *w) {
        QObject::connect(w, &MainWindow::requestPhotoReview, [this, &firstProgress, &busyDuring](const StReq_PhotoReview &) {
            if (firstProgress.isEmpty())
                firstProgress = child<QLabel>("lb_msg")->text();
            busyDuring << child<QPushButton>("btn_doMany")->isEnabled();
        });
    });
    ASSERT_EQ(answerer.boxes.size(), 1);
    EXPECT_EQ(answerer.boxes[0].title, "提示");
    EXPECT_EQ(answerer.boxes[0].text, "检测到未完成任务，是否继续？");
    // p1 and p3 of the eight photos now in the folder are stored already.
    EXPECT_EQ(firstProgress, "2 / 8");
    EXPECT_EQ(busyDuring, QVector<bool>(6, false).toList());
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，8 / 8");
    EXPECT_TRUE(child<QPushButton>("btn_doMany")->isEnabled());

    // p4 was asked twice (its first reply was given up), everything else once.
    QStringList asked;
    for (const QString &p : stubRequests())
        asked << QFileInfo(p).fileName();
    EXPECT_EQ(asked, QStringList({"p1.png", "p2.png", "p3.png", "p4.png", "p0.png", "p4.png", "p5.png", "p6.png",
                                  "p7.png", "p8.png"}));
    {
        DbView db(dbFile());
        EXPECT_EQ(db.focus(), "");
        EXPECT_EQ(db.tasks()[0]["startcount"].toInt(), 2);
        const std::vector<Row> want = {{"p1.png", 1, ""}, {"p2.png", 1, ""}, {"p3.png", 0, "闭眼"},
                                       {"p0.png", 1, ""}, {"p4.png", 1, ""}, {"p5.png", 1, ""},
                                       {"p6.png", 0, "闭眼"}, {"p7.png", 1, ""}, {"p8.png", 1, ""}};
        EXPECT_EQ(db.rows(name), want);
    }
    EXPECT_EQ(names(task + "/Success"),
              QStringList({"p0.jpg", "p1.jpg", "p2.jpg", "p4.jpg", "p5.jpg", "p7.jpg", "p8.jpg"}));
    EXPECT_EQ(names(task + "/Failure"), QStringList({"p3.png", "p6.png"}));
    const QString cells = reportText(task + "/Result.xlsx");
    if (!cells.isEmpty()) {
        for (const char *cell : {"p0.png", "p1.png", "p2.png", "p8.png"})
            EXPECT_TRUE(cells.contains(cell)) << cell;
    }
}

TEST_F(KolvBatch, UnfinishedTaskQuestionAtStart)
{
    struct Case {
        const char *what;
        bool recorded;      // the running mark names a stored task
        const char *answer; // to the question
        QStringList tips;   // texts of the boxes after the question; {root} stands for the test's folder
        bool stillMarked;
        const char *folder = "photos"; // the task's photo folder, below the test's folder
        const char *list = nullptr;    // a list task's list file, below the test's folder
        std::vector<Row> rows = {};
    };
    const Case cases[] = {
        {"no: asked again next time", true, "否", {}, true},
        {"yes, but the task is gone", false, "是", {"任务信息已丢失，请重新开始任务"}, true},
        {"yes", true, "是", {}, false, "photos", nullptr, {{"a.png", 1, ""}}},
        // Nothing is left to review: the task ends with what was stored, and says why.
        {"yes, but the photo folder is gone", true, "是", {"照片文件夹已不存在，任务按已审核的照片结束：{root}/gone"},
         false, "gone"},
        {"yes, but the list file is gone", true, "是", {"照片列表文件无法读取，任务按已审核的照片结束：{root}/gone.txt"},
         false, "photos", "gone.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        photo("a.png");
        QString id;
        {
            HistoryDB history;
            ASSERT_TRUE(history.isOpen());
            HistoryDB::TaskInfo task;
            task.id = HistoryDB::newId();
            task.name = QString::number(1700000000 + (&c - cases));
            task.workpath = root + "/" + c.folder;
            if (c.list) {
                task.sourcetype = 1;
                task.listfile = root + "/" + c.list;
            }
            task.createtime = task.name.toLongLong();
            if (c.recorded)
                history.add(task);
            history.focus(task.id);
            id = task.id;
        }
        answerer.boxes.clear();
        answerer.boxAnswers = QStringList{c.answer};
        open();
        ASSERT_GE(answerer.boxes.size(), 1);
        EXPECT_EQ(answerer.boxes[0].text, "检测到未完成任务，是否继续？");
        QStringList tips;
        for (int i = 1; i < answerer.boxes.size(); ++i)
            tips << answerer.boxes[i].title + ":" + answerer.boxes[i].text;
        QStringList want;
        for (const QString &t : c.tips)
            want << "提示:" + QString(t).replace("{root}", root);
        EXPECT_EQ(tips, want);
        EXPECT_TRUE(child<QPushButton>("btn_doMany")->isEnabled());
        closeWindow();
        DbView db(dbFile());
        EXPECT_EQ(db.focus(), c.stillMarked ? id : QString());
        if (c.recorded && !c.stillMarked) {
            const QString name = db.tasks().value(0).value("name").toString();
            EXPECT_EQ(db.rows(name), c.rows);
            // Finished, also with nothing to review: the report is there.
            EXPECT_TRUE(QFileInfo::exists(outRoot + "/" + name + "/Result.xlsx"));
        }
        db.db.exec("DELETE FROM `History`");
        db.db.exec("UPDATE `Base` SET val='' WHERE name='focus'");
    }
}

TEST_F(KolvBatch, OutputRootThatCannotBeMadeRefusesTheTask)
{
    // The error box, no task, and the console stays usable.
    photo("a.png");
    ASSERT_TRUE(writeText(root + "/file", "a file where the output root should go"));
    const QString roots[] = {root + "/file/out", "/proc/kolv-out"};
    open();
    for (const QString &bad : roots) {
        SCOPED_TRACE(bad.toStdString());
        answerer.boxes.clear();
        CUserConfig::instance().set("User/OutPutDir", bad);
        answerer.fileAnswers = QStringList{photos};
        child<QPushButton>("btn_doMany")->click();
        ASSERT_EQ(answerer.boxes.size(), 1);
        EXPECT_EQ(answerer.boxes[0].title, "错误");
        EXPECT_TRUE(answerer.boxes[0].text.startsWith("无法创建输出文件夹：" + bad + "/"))
            << answerer.boxes[0].text.toStdString();
        EXPECT_TRUE(win->isVisible());
        EXPECT_TRUE(child<QPushButton>("btn_doMany")->isEnabled());
        EXPECT_FALSE(child<QPushButton>("btn_dir")->isEnabled());
        EXPECT_TRUE(stubRequests().isEmpty());
        DbView db(dbFile());
        EXPECT_TRUE(db.tasks().isEmpty());
        EXPECT_EQ(db.focus(), "");
    }

    // A continued task is refused alike and stays marked, to be continued once the root can be made.
    QString id;
    {
        HistoryDB history;
        HistoryDB::TaskInfo task{HistoryDB::newId(), "1700000000", photos, QString(), 0, 1700000000, 0};
        history.add(task);
        history.focus(task.id);
        id = task.id;
    }
    closeWindow();
    answerer.boxes.clear();
    answerer.boxAnswers = QStringList{"是"};
    open();
    ASSERT_EQ(answerer.boxes.size(), 2);
    EXPECT_EQ(answerer.boxes[1].title, "错误");
    EXPECT_TRUE(win->isVisible());
    {
        DbView db(dbFile());
        EXPECT_EQ(db.focus(), id);
    }

    // With a root that can be made, the next task runs.
    CUserConfig::instance().set("User/OutPutDir", outRoot);
    answerer.fileAnswers = QStringList{photos};
    child<QPushButton>("btn_doMany")->click();
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，1 / 1");
    EXPECT_EQ(stubRequests(), QStringList{photos + "/a.png"});
}

// What a console killed between filing photos and storing their rows leaves behind: files in
// Success and Failure whose rows are missing. Continuing reviews those photos again; each replaces
// its own earlier file, in either folder, and keeps its number when its name is shared.
TEST_F(KolvBatch, PhotoReviewedAgainReplacesItsOwnFile)
{
    photo("a.jpg");
    photo("a.png");        // shares Success/a.jpg with a.jpg
    photo("b.png", "闭眼"); // fails now, passes when reviewed again
    photo("c.png", "闭眼");
    photo("c.x.png", "闭眼"); // shares Failure/c.png with c.png
    photo("d.png");        // passes now, fails when reviewed again
    open();
    win->setBusy(true);
    win->doMany(photos, QString());
    win->setBusy(false);

    QString name, id;
    {
        DbView db(dbFile());
        ASSERT_EQ(db.tasks().size(), 1);
        name = db.tasks()[0]["name"].toString();
        id = db.tasks()[0]["id"].toString();
        // The rows of four photos were never stored, and the task is still marked running.
        ASSERT_TRUE(db.db.exec(QString("DELETE FROM `%1` WHERE path IN ('a.png','b.png','c.x.png','d.png')").arg(name))
                        .lastError().type() == QSqlError::NoError);
        db.db.exec(QString("UPDATE `Base` SET val='%1' WHERE name='focus'").arg(id));
    }
    const QString task = outRoot + "/" + name;
    ASSERT_EQ(names(task + "/Success"), QStringList({"a.jpg", "a_1.jpg", "d.jpg"}));
    ASSERT_EQ(names(task + "/Failure"), QStringList({"b.png", "c.png", "c_1.png"}));
    closeWindow();

    ASSERT_TRUE(QFile::remove(photos + "/b.png.detail"));
    ASSERT_TRUE(writeText(photos + "/d.png.detail", "嘴巴张开"));
    answerer.boxAnswers = QStringList{"是"};
    open();
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，6 / 6");

    EXPECT_EQ(names(task + "/Success"), QStringList({"a.jpg", "a_1.jpg", "b.jpg"}));
    EXPECT_EQ(names(task + "/Failure"), QStringList({"c.png", "c_1.png", "d.png"}));
    EXPECT_EQ(readAll(task + "/Success/a.jpg"), readAll(photos + "/a.jpg"));
    EXPECT_EQ(readAll(task + "/Success/a_1.jpg"), readAll(photos + "/a.png"));
    EXPECT_EQ(readAll(task + "/Failure/c_1.png"), readAll(photos + "/c.x.png"));
    EXPECT_EQ(readAll(task + "/Failure/d.png"), readAll(photos + "/d.png"));
    DbView db(dbFile());
    EXPECT_EQ(db.focus(), "");
    const std::vector<Row> want = {{"a.jpg", 1, ""}, {"c.png", 0, "闭眼"}, {"a.png", 1, ""},
                                   {"b.png", 1, ""}, {"c.x.png", 0, "闭眼"}, {"d.png", 0, "嘴巴张开"}};
    EXPECT_EQ(db.rows(name), want);
}

// Every line of a list counts, also a repeated one; continuing skips as many reviews of a name as
// the task has stored for it.
TEST_F(KolvBatch, RepeatedListLinesAreEachReviewed)
{
    CAppConfig::instance().set("App/MSourceType", 1);
    photo("abcd1234.jpg", nullptr, photos + "/1234");
    photo("ABC.jpg");
    const QString list = root + "/list.txt";
    ASSERT_TRUE(writeText(list, "abcd1234\nABC\nabcd1234\nabcd1234\n"));

    open();
    answerer.fileAnswers = QStringList{photos, list};
    child<QPushButton>("btn_doMany")->click();
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，4 / 4");
    QString name, id;
    {
        DbView db(dbFile());
        ASSERT_EQ(db.tasks().size(), 1);
        name = db.tasks()[0]["name"].toString();
        id = db.tasks()[0]["id"].toString();
        EXPECT_EQ(db.rows(name), std::vector<Row>({{"abcd1234.jpg", 1, ""}, {"ABC.jpg", 1, ""},
                                                   {"abcd1234.jpg", 1, ""}, {"abcd1234.jpg", 1, ""}}));
        // The last two rows were lost with the console; the task is still marked.
        db.db.exec(QString("DELETE FROM `%1` WHERE rowid > 2").arg(name));
        db.db.exec(QString("UPDATE `Base` SET val='%1' WHERE name='focus'").arg(id));
    }
    // One photo, one file, however often it was reviewed.
    const QString out = outRoot + "/" + name;
    EXPECT_EQ(names(out + "/Success"), QStringList({"ABC.jpg", "abcd1234.jpg"}));
    closeWindow();

    answerer.boxAnswers = QStringList{"是"};
    QString firstProgress;
    open(QString(), [this, &firstProgress](MainWindow *w) {
        QObject::connect(w, &MainWindow::requestPhotoReview, [this, &firstProgress](const StReq_PhotoReview &) {
            if (firstProgress.isEmpty())
                firstProgress = child<QLabel>("lb_msg")->text();
        });
    });
    EXPECT_EQ(firstProgress, "2 / 4");
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，4 / 4");
    DbView db(dbFile());
    EXPECT_EQ(db.rows(name).size(), 4u);
    EXPECT_EQ(names(out + "/Success"), QStringList({"ABC.jpg", "abcd1234.jpg"}));
    QStringList asked;
    for (const QString &p : stubRequests())
        asked << QFileInfo(p).fileName();
    EXPECT_EQ(asked, QStringList({"abcd1234.jpg", "ABC.jpg", "abcd1234.jpg", "abcd1234.jpg", "abcd1234.jpg",
                                  "abcd1234.jpg"}));
}

// A worker that stops answering, or answers with another request type, costs its photo a failure
// with 131 after the wait (shortened here), and the batch goes on.
TEST_F(KolvBatch, WorkerThatStopsAnsweringFailsThePhotoAndTheBatchGoesOn)
{
    photo("a.png");
    ASSERT_TRUE(writeText(photos + "/a.png.silent", ""));
    photo("b.png");
    ASSERT_TRUE(writeText(photos + "/b.png.othertype", ""));
    photo("c.png");
    open();
    win->workerChannel().setReplyTimeout(1500);
    // The photo that is answered may take its time, however busy the machine.
    QObject::connect(win.get(), &MainWindow::requestPhotoReview, [this](const StReq_PhotoReview &req) {
        if (QFileInfo(req.data.img).fileName() == "c.png")
            win->workerChannel().setReplyTimeout(kolvtest::kNeverMs);
    });
    win->setBusy(true);
    win->doMany(photos, QString());
    win->setBusy(false);
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，3 / 3");
    EXPECT_TRUE(answerer.boxes.isEmpty());
    EXPECT_TRUE(child<QPushButton>("btn_doMany")->isEnabled());

    QStringList asked;
    for (const QString &p : stubRequests())
        asked << QFileInfo(p).fileName();
    EXPECT_EQ(asked, QStringList({"a.png", "a.png", "b.png", "b.png", "c.png"}));
    DbView db(dbFile());
    const QString name = db.tasks().value(0).value("name").toString();
    const std::vector<Row> want = {{"a.png", 0, "内部错误：图片生成失败"}, {"b.png", 0, "内部错误：图片生成失败"},
                                   {"c.png", 1, ""}};
    EXPECT_EQ(db.rows(name), want);
    EXPECT_EQ(names(outRoot + "/" + name + "/Failure"), QStringList({"a.png", "b.png"}));
    EXPECT_EQ(names(outRoot + "/" + name + "/Success"), QStringList({"c.jpg"}));
}

TEST_F(KolvBatch, ResultsFolderWithoutAFileManagerSaysWhere)
{
    photo("a.png");
    open();
    win->setBusy(true);
    win->doMany(photos, QString());
    win->setBusy(false);
    ASSERT_TRUE(child<QPushButton>("btn_dir")->isEnabled());
    DbView db(dbFile());
    const QString task = outRoot + "/" + db.tasks().value(0).value("name").toString();

    EXPECT_EQ(resultsWithoutAFileManager(), "无法打开结果文件夹，结果保存在：" + task);
    EXPECT_TRUE(win->isVisible());

    // Removed while the console was idle: the button says so instead of naming it as the results'
    // place, and is not offered again.
    ASSERT_TRUE(QDir(task).removeRecursively());
    EXPECT_EQ(resultsWithoutAFileManager(), "结果文件夹已不存在：" + task);
    EXPECT_FALSE(child<QPushButton>("btn_dir")->isEnabled());
    win->setBusy(true);
    win->setBusy(false);
    EXPECT_FALSE(child<QPushButton>("btn_dir")->isEnabled());
}

TEST_F(KolvBatch, RefusedTaskLeavesTheResultsButtonOnAFolderThatExists)
{
    photo("a.png");
    open();
    win->setBusy(true);
    win->doMany(photos, QString());
    win->setBusy(false);
    DbView db(dbFile());
    const QString task = outRoot + "/" + db.tasks().value(0).value("name").toString();

    // The next task is refused: the button still opens the finished task's folder.
    ASSERT_TRUE(writeText(root + "/file", "a file where the output root should go"));
    CUserConfig::instance().set("User/OutPutDir", root + "/file/out");
    answerer.fileAnswers = QStringList{photos};
    child<QPushButton>("btn_doMany")->click();
    ASSERT_EQ(answerer.boxes.size(), 1);
    EXPECT_EQ(answerer.boxes[0].title, "错误");
    ASSERT_TRUE(child<QPushButton>("btn_dir")->isEnabled());
    EXPECT_EQ(resultsWithoutAFileManager(), "无法打开结果文件夹，结果保存在：" + task);

    // Without that folder there is nothing to open.
    ASSERT_TRUE(QDir(task).removeRecursively());
    answerer.boxes.clear();
    answerer.fileAnswers = QStringList{photos};
    child<QPushButton>("btn_doMany")->click();
    ASSERT_EQ(answerer.boxes.size(), 1);
    EXPECT_FALSE(child<QPushButton>("btn_dir")->isEnabled());
}

namespace {

// Overwrites the root page of a table with bytes that are no page, and counts the file as changed so
// that open connections read it again.
bool damageTable(const QString &file, const QString &table)
{
    int page = 0, pageSize = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "damage");
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare("SELECT rootpage FROM sqlite_master WHERE type='table' AND name=?");
            q.addBindValue(table);
            if (q.exec() && q.next())
                page = q.value(0).toInt();
            QSqlQuery size("PRAGMA page_size", db);
            if (size.next())
                pageSize = size.value(0).toInt();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("damage");
    QFile f(file);
    if (page < 2 || pageSize < 512 || !f.open(QIODevice::ReadWrite))
        return false;
    f.seek(24);
    QByteArray counter = f.read(4);
    counter[3] = char(counter[3] + 1);
    f.seek(24);
    f.write(counter);
    f.seek(qint64(page - 1) * pageSize);
    return f.write(QByteArray(pageSize, '\xee')) == pageSize;
}

} // namespace

TEST_F(KolvBatch, DamagedHistoryPageIsMovedAsideAndTheTaskStoredInANewFile)
{
    enum When { BeforeStart, BeforeTask, DuringTask };
    struct Case {
        const char *what;
        When when;
        const char *table; // whose root page is overwritten
    };
    const Case cases[] = {
        {"tasks page, before the console starts", BeforeStart, "History"},
        {"running mark's page, before the console starts", BeforeStart, "Base"},
        {"tasks page, before the task", BeforeTask, "History"},
        {"running mark's page, during the task", DuringTask, "Base"},
    };
    photo("a.png");
    photo("b.png", "闭眼");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        closeWindow();
        for (const QString &f : QDir(workDir).entryList({"kolv.db3*"}))
            QFile::remove(workDir + "/" + f);
        answerer.boxes.clear();
        {
            HistoryDB history;
            history.add({HistoryDB::newId(), "1700000000", photos, QString(), 1, 1700000000, 0});
        }
        if (c.when == BeforeStart) {
            ASSERT_TRUE(damageTable(dbFile(), c.table));
        }
        open();
        if (c.when == BeforeTask) {
            ASSERT_TRUE(damageTable(dbFile(), c.table));
        }
        QMetaObject::Connection hook;
        if (c.when == DuringTask) {
            hook = QObject::connect(win.get(), &MainWindow::requestPhotoReview, [this, &c, &hook](const StReq_PhotoReview &) {
                QObject::disconnect(hook);
                EXPECT_TRUE(damageTable(dbFile(), c.table));
            });
        }
        win->setBusy(true);
        win->doMany(photos, QString());
        win->setBusy(false);
        QObject::disconnect(hook);

        // The operator is told once; the damaged file is kept aside.
        const QStringList aside = QDir(workDir).entryList({"kolv.db3.damaged-*"});
        ASSERT_EQ(aside.size(), 1);
        ASSERT_EQ(answerer.boxes.size(), 1);
        EXPECT_EQ(answerer.boxes[0].title, "提示");
        EXPECT_EQ(answerer.boxes[0].text, "记录文件已损坏，已另存为" + workDir + "/" + aside.front() + "，并重新建立");

        // The task and all its results are in the new file, finished.
        DbView db(dbFile());
        const QList<QVariantMap> tasks = db.tasks();
        ASSERT_EQ(tasks.size(), 1);
        const QString name = tasks.value(0).value("name").toString();
        EXPECT_NE(name, "1700000000");
        EXPECT_EQ(db.rows(name), (std::vector<Row>{{"a.png", 1, ""}, {"b.png", 0, "闭眼"}}));
        EXPECT_EQ(db.focus(), "");
        EXPECT_TRUE(QFileInfo::exists(outRoot + "/" + name + "/Result.xlsx"));
    }
}

TEST_F(KolvBatch, NothingToReviewCreatesNoTask)
{
    struct Case {
        const char *what;
        int sourceType;
        QString dir;
        QStringList listAnswer; // answers of the list-file dialog
    };
    ASSERT_TRUE(writeText(photos + "/notes.txt", "no photo here"));
    ASSERT_TRUE(writeText(root + "/empty.txt", "\n  \n"));
    const Case cases[] = {
        {"folder without photos", 0, photos, {}},
        {"missing folder", 0, root + "/none", {}},
        {"list dialog cancelled", 1, photos, {""}},
        {"list without usable lines", 1, photos, {root + "/empty.txt"}},
    };
    open();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        CAppConfig::instance().set("App/MSourceType", c.sourceType);
        answerer.fileAnswers = c.listAnswer;
        win->setBusy(true);
        win->doMany(c.dir, QString());
        win->setBusy(false);
        EXPECT_TRUE(answerer.fileAnswers.isEmpty());
        EXPECT_TRUE(answerer.boxes.isEmpty());
        EXPECT_EQ(child<QLabel>("lb_msg")->text(), "");
        EXPECT_TRUE(child<QPushButton>("btn_doMany")->isEnabled());
        EXPECT_FALSE(child<QPushButton>("btn_dir")->isEnabled());
    }
    EXPECT_FALSE(QFileInfo::exists(outRoot));
    DbView db(dbFile());
    EXPECT_TRUE(db.tasks().isEmpty());
}

TEST_F(KolvBatch, ListFileTaskReviewsTheNamedPhotos)
{
    CAppConfig::instance().set("App/MSourceType", 1);
    photo("abcdWXYZef.jpg", nullptr, photos + "/WXYZ");
    photo("ABC.jpg");
    photo("fail5678.jpg", "嘴巴张开", photos + "/5678");
    // The worker fails inside on this one: its bare reply still gets the photo's row and filing.
    photo("boom4321.jpg", nullptr, photos + "/4321");
    ASSERT_TRUE(writeText(photos + "/4321/boom4321.jpg.crash", ""));
    const QString list = root + "/list.txt";
    ASSERT_TRUE(writeText(list, " abcdWXYZef \nABC\n\nmissing1234\nfail5678\nboom4321\n"));

    open();
    answerer.fileAnswers = QStringList{photos, list};
    child<QPushButton>("btn_doMany")->click();
    EXPECT_EQ(answerer.dialogTitles, QStringList({"选择审核文件夹", "选择照片列表文件"}));
    EXPECT_EQ(answerer.dialogFilters.value(1), "文本文件(*.txt)");
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，5 / 5");

    DbView db(dbFile());
    ASSERT_EQ(db.tasks().size(), 1);
    const QVariantMap task = db.tasks()[0];
    EXPECT_EQ(task["listfile"].toString(), list);
    EXPECT_EQ(task["sourcetype"].toInt(), 1);
    const std::vector<Row> want = {{"abcdWXYZef.jpg", 1, ""}, {"ABC.jpg", 1, ""},
                                   {"missing1234.jpg", 0, "文件不存在"}, {"fail5678.jpg", 0, "嘴巴张开"},
                                   {"boom4321.jpg", 0, "内部错误：图片生成失败"}};
    EXPECT_EQ(db.rows(task["name"].toString()), want);
    const QString out = outRoot + "/" + task["name"].toString();
    EXPECT_EQ(names(out + "/Success"), QStringList({"ABC.jpg", "abcdWXYZef.jpg"}));
    EXPECT_EQ(names(out + "/Failure"), QStringList({"boom4321.jpg", "fail5678.jpg"}));
}

TEST_F(KolvBatch, SourceTypeChangedOnDiskIsTakenAtTheNextTask)
{
    photo("ABC.jpg");
    const QString list = root + "/list.txt";
    ASSERT_TRUE(writeText(list, "ABC\n"));
    open();
    CAppConfig::instance().sync();

    answerer.fileAnswers = QStringList{photos};
    child<QPushButton>("btn_doMany")->click();
    EXPECT_EQ(answerer.dialogTitles, QStringList({"选择审核文件夹"}));

    // Another program switches the source to a list file while the console runs.
    const QString ini = CAppConfig::instance().fileName();
    QByteArray text = readAll(ini);
    ASSERT_TRUE(text.contains("MSourceType=0")) << text.constData();
    text.replace("MSourceType=0", "MSourceType=1");
    ASSERT_TRUE(writeText(ini, text));

    answerer.dialogTitles.clear();
    answerer.fileAnswers = QStringList{photos, list};
    child<QPushButton>("btn_doMany")->click();
    EXPECT_EQ(answerer.dialogTitles, QStringList({"选择审核文件夹", "选择照片列表文件"}));
    DbView db(dbFile());
    ASSERT_EQ(db.tasks().size(), 2);
    QList<int> types;
    for (const QVariantMap &task : db.tasks())
        types << task["sourcetype"].toInt();
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, QList<int>({0, 1}));
}

// The task's own result table is damaged while the task runs (its root page overwritten): the file
// goes aside once, and the task is stored again in a new file with every result it has had, those
// stored by an earlier run included; the report holds them all.
TEST_F(KolvBatch, DamagedResultTableMidTaskLosesNoResult)
{
    struct Case {
        const char *what;
        bool continued; // two results stored by an earlier run
        int damagedAt;  // the request of this run at which the table is damaged
        int startcount; // of the task once finished
    };
    const Case cases[] = {
        {"new task, damaged while its fourth photo is reviewed", false, 4, 1},
        {"continued task, damaged while its first photo of this run is reviewed", true, 1, 2},
    };
    const char *const files[] = {"p1.png", "p2.png", "p3.png", "p4.png", "p5.png", "p6.png"};
    for (const char *name : files)
        photo(name, QByteArray(name) == "p3.png" ? "闭眼" : nullptr);
    const std::vector<Row> want = {{"p1.png", 1, ""}, {"p2.png", 1, ""}, {"p3.png", 0, "闭眼"},
                                   {"p4.png", 1, ""}, {"p5.png", 1, ""}, {"p6.png", 1, ""}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        closeWindow();
        for (const QString &f : QDir(workDir).entryList({"kolv.db3*"}))
            QFile::remove(workDir + "/" + f);
        QDir(outRoot).removeRecursively();
        answerer.boxes.clear();
        if (c.continued) {
            HistoryDB history;
            const HistoryDB::TaskInfo task{HistoryDB::newId(), "1700000000", photos, QString(), 0, 1700000000, 0};
            history.add(task);
            history.focus(task.id);
            TaskDB results(task.name);
            results.add({"p1.png", true, ""});
            results.add({"p2.png", true, ""});
        }
        answerer.boxAnswers = QStringList{"是"};
        int sent = 0;
        open(QString(), [this, &c, &sent](MainWindow *w) {
            QObject::connect(w, &MainWindow::requestPhotoReview, [this, &c, &sent](const StReq_PhotoReview &) {
                if (++sent != c.damagedAt)
                    return;
                QString name;
                {
                    DbView db(dbFile());
                    name = db.tasks().value(0).value("name").toString();
                }
                EXPECT_TRUE(damageTable(dbFile(), name));
            });
        });
        if (!c.continued) {
            win->setBusy(true);
            win->doMany(photos, QString());
            win->setBusy(false);
        }
        EXPECT_EQ(sent, c.continued ? 4 : 6);
        EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，6 / 6");
        EXPECT_TRUE(win->isVisible());

        // The damaged file is kept aside once, with nothing of it left beside the new one.
        const QStringList aside = QDir(workDir).entryList({"kolv.db3*"});
        ASSERT_EQ(aside.size(), 2) << aside.join(' ').toStdString();
        EXPECT_TRUE(aside[1].startsWith("kolv.db3.damaged-"));
        QStringList tips;
        for (const Answerer::Box &box : answerer.boxes)
            tips << box.title + ":" + box.text;
        QStringList wantTips = {"提示:记录文件已损坏，已另存为" + workDir + "/" + aside[1] + "，并重新建立"};
        if (c.continued)
            wantTips.prepend("提示:检测到未完成任务，是否继续？");
        EXPECT_EQ(tips, wantTips);

        // The task, finished, with every result in the new file and in the report.
        DbView db(dbFile());
        const QList<QVariantMap> tasks = db.tasks();
        ASSERT_EQ(tasks.size(), 1);
        const QString name = tasks[0]["name"].toString();
        EXPECT_EQ(tasks[0]["startcount"].toInt(), c.startcount);
        EXPECT_EQ(db.focus(), "");
        EXPECT_EQ(db.rows(name), want);
        const QString cells = reportText(outRoot + "/" + name + "/Result.xlsx");
        if (!cells.isEmpty()) {
            EXPECT_EQ(cells.count("<row "), 7);
            for (const char *f : files)
                EXPECT_TRUE(cells.contains(f)) << f;
        }
    }
}

// Continuing a task whose result table was damaged (by a console killed outright, say): the file
// goes aside and is rebuilt with the task, whose photos are reviewed again since their results can
// no longer be read; the window stays and each photo ends with one row and one file.
TEST_F(KolvBatch, ContinuedTaskWithADamagedResultTableIsRebuilt)
{
    const char *const files[] = {"p1.png", "p2.png", "p3.png", "p4.png", "p5.png"};
    for (const char *name : files)
        photo(name, QByteArray(name) == "p2.png" ? "闭眼" : nullptr);
    runUntilClosedAt(4);
    QString name;
    {
        DbView db(dbFile());
        name = db.tasks().value(0).value("name").toString();
        ASSERT_EQ(db.rows(name).size(), 3u);
    }
    closeWindow();
    ASSERT_TRUE(damageTable(dbFile(), name));

    answerer.boxAnswers = QStringList{"是"};
    open();
    EXPECT_TRUE(win->isVisible());
    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务已完成，5 / 5");
    const QStringList aside = QDir(workDir).entryList({"kolv.db3.damaged-*"});
    ASSERT_EQ(aside.size(), 1);
    QStringList tips;
    for (const Answerer::Box &box : answerer.boxes)
        tips << box.title + ":" + box.text;
    EXPECT_EQ(tips, QStringList({"提示:检测到未完成任务，是否继续？",
                                 "提示:记录文件已损坏，已另存为" + workDir + "/" + aside[0] + "，并重新建立"}));

    DbView db(dbFile());
    const QList<QVariantMap> tasks = db.tasks();
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(tasks[0]["name"].toString(), name);
    EXPECT_EQ(tasks[0]["startcount"].toInt(), 2);
    EXPECT_EQ(db.focus(), "");
    EXPECT_EQ(db.rows(name), std::vector<Row>({{"p1.png", 1, ""}, {"p2.png", 0, "闭眼"}, {"p3.png", 1, ""},
                                               {"p4.png", 1, ""}, {"p5.png", 1, ""}}));
    const QString task = outRoot + "/" + name;
    EXPECT_EQ(names(task + "/Success"), QStringList({"p1.jpg", "p3.jpg", "p4.jpg", "p5.jpg"}));
    EXPECT_EQ(names(task + "/Failure"), QStringList({"p2.png"}));
}

// Results that cannot be stored (the table refuses them) are still in the report; the operator is
// told how many are missing, and the task stays marked running, to be continued.
TEST_F(KolvBatch, ResultsThatCannotBeStoredAreReportedAndCounted)
{
    const char *const files[] = {"p1.png", "p2.png", "p3.png"};
    for (const char *name : files)
        photo(name);
    open();
    int sent = 0;
    QObject::connect(win.get(), &MainWindow::requestPhotoReview, [this, &sent](const StReq_PhotoReview &) {
        if (++sent != 2)
            return;
        DbView db(dbFile());
        const QString name = db.tasks().value(0).value("name").toString();
        EXPECT_EQ(db.db.exec(QString("CREATE TRIGGER refuse BEFORE INSERT ON `%1` "
                                     "BEGIN SELECT RAISE(ABORT,'refused'); END").arg(name)).lastError().type(),
                  QSqlError::NoError);
    });
    win->setBusy(true);
    win->doMany(photos, QString());
    win->setBusy(false);

    EXPECT_EQ(child<QLabel>("lb_msg")->text(), "任务未完成，3条结果未能保存，3 / 3");
    ASSERT_EQ(answerer.boxes.size(), 1);
    EXPECT_EQ(answerer.boxes[0].title, "错误");
    EXPECT_EQ(answerer.boxes[0].text, "3条审核结果未能保存到记录文件，报告中已列出全部结果，下次启动时可继续任务");
    DbView db(dbFile());
    const QList<QVariantMap> tasks = db.tasks();
    ASSERT_EQ(tasks.size(), 1);
    EXPECT_EQ(db.focus(), tasks[0]["id"].toString());
    const QString cells = reportText(outRoot + "/" + tasks[0]["name"].toString() + "/Result.xlsx");
    if (!cells.isEmpty()) {
        EXPECT_EQ(cells.count("<row "), 4);
        for (const char *f : files)
            EXPECT_TRUE(cells.contains(f)) << f;
    }
}
