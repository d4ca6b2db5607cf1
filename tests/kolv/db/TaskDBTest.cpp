/*
 * Tests TaskDB, which holds task results in memory and writes them into a table named after the
 * task, reads them back in pages and exports them to an xlsx report. Each test builds a TaskDB on
 * the fixture's database file and adds results. A commit then happens in one of four ways: an
 * explicit call, reaching a thousand waiting results, the repeating timer, or destruction. The
 * test then checks row(), pendingCount(), the captured log and the stored table through WorkRoot's
 * own statement helpers. Triggers, views, a dropped table and a deferred foreign key make commits
 * or reads fail, to show that waiting results are kept and still reported. ReportTest adds an
 * output folder and reads each written workbook back as a Sheet.
 */
#include "DbTestUtil.h"

#include "kolv/HistoryDB.h"
#include "kolv/TaskDB.h"
#include "Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTimer>

using namespace dbtest;

namespace {

// Task name shared by most tests. It is all digits, like every name these tests expect TaskDB to
// accept. SharesTheFileWithTheHistory also parses it as the task's createtime.
const QString kName = "1700000000";

// Fixture over WorkRoot, which supplies dbPath(), exec(), rows(), tables() and the captured log().
// The helpers added here build results and read the task table directly, without going through
// TaskDB.
class TaskDBTest : public WorkRoot
{
protected:
    // Builds result i with path "p<i>.jpg"; for example task(4) gives "p4.jpg", so stored order
    // can be checked by path. By default the result passed and has an empty message.
    static TaskDB::Task task(int i, bool ok = true, const QString& msg = QString())
    {
        return {QString("p%1.jpg").arg(i), ok, msg};
    }
    // Runs a statement on the TaskDB's own connection.
    static bool onConnection(const QString& statement)
    {
        // The second argument false fetches the existing connection without opening it.
        // Per-connection settings such as foreign_keys and reverse_unordered_selects must be set
        // here to affect TaskDB's statements.
        QSqlQuery q(QSqlDatabase::database(kName, false));
        return q.exec(statement);
    }
    QStringList storedPaths()
    {
        QStringList paths;
        // Ordering by rowid gives insertion order independently of how TaskDB::query orders its
        // rows.
        for (const auto& r : rows(QString("SELECT path FROM `%1` ORDER BY rowid").arg(kName)))
            paths.append(r.front().toString());
        return paths;
    }
};

TEST_F(TaskDBTest, StoresAndReadsBackInOrder)
{
    // Paths and messages hold single and double quotes, %N placeholders and non-ASCII text. Any of
    // these is altered if it is spliced into SQL text or passed through QString::arg, so the round
    // trip shows the values were stored as given.
    const QList<TaskDB::Task> input = {
        {"o'brien.jpg", true, ""},
        {"%1 %4.png", false, "102,头部姿态不正确"},
        {"照片 \"x\".jpeg", false, "message with ' and %2"},
    };
    TaskDB db(kName);
    ASSERT_TRUE(db.isOpen());
    // An empty table reports 0; a TaskDB that never opened reports -1 instead (see
    // RefusesNamesThatAreNoTaskNames).
    EXPECT_EQ(db.row(), 0);
    for (const auto& t : input)
        db.add(t);
    EXPECT_EQ(db.row(), 0);  // nothing stored before a commit
    db.commit();
    // A successful commit empties the waiting list.
    EXPECT_EQ(db.pendingCount(), 0);
    EXPECT_EQ(db.row(), 3);
    const QList<TaskDB::Task> back = db.query();
    ASSERT_EQ(back.size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].path, input[i].path);
        EXPECT_EQ(back[i].success, input[i].success);
        EXPECT_EQ(back[i].message, input[i].message);
    }
    // query(count, offset): two rows starting after the first, so the first one returned is
    // input[1].
    EXPECT_EQ(db.query(2, 1).size(), 2);
    EXPECT_EQ(db.query(2, 1).front().path, input[1].path);
    // Each successful commit logs the row total after saving; here three rows give "save row 3
    // elapsed".
    EXPECT_TRUE(logHas("save row 3 elapsed"));
}

// The threshold is checked inside add(). 999 results still wait, and adding the 1000th commits at
// once, with exactly one save logged.
TEST_F(TaskDBTest, CommitsAtOnceWhenAThousandWait)
{
    TaskDB db(kName);
    for (int i = 0; i < 999; ++i)
        db.add(task(i));
    EXPECT_EQ(db.row(), 0);
    db.add(task(999));
    EXPECT_EQ(db.pendingCount(), 0);
    EXPECT_EQ(db.row(), 1000);
    EXPECT_EQ(logCount("save row"), 1);
}

// The repeating timer stores what waits without anybody calling commit.
TEST_F(TaskDBTest, TimerCommitsPendingResults)
{
    TaskDB db(kName);
    // The TaskDB owns exactly one QTimer child, which repeats at kCommitMs. Shortening it to 10 ms
    // lets the loop below see a timed commit without waiting the real period.
    const QList<QTimer*> timers = db.findChildren<QTimer*>();
    ASSERT_EQ(timers.size(), 1);
    EXPECT_EQ(timers.front()->interval(), TaskDB::kCommitMs);
    EXPECT_TRUE(timers.front()->isActive());
    EXPECT_FALSE(timers.front()->isSingleShot());
    timers.front()->setInterval(10);
    db.add(task(1));
    QElapsedTimer watch;
    watch.start();
    // Pumps the event loop until nothing waits. The bound kNeverMs makes a timer that never
    // commits fail the check instead of hanging the test.
    while (db.pendingCount() > 0 && watch.elapsed() < kolvtest::kNeverMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(db.row(), 1);
}

TEST_F(TaskDBTest, EmptyCommitDoesNothing)
{
    TaskDB db(kName);
    // The log is cleared after construction, so only the commit's own output is examined. With
    // nothing waiting, the commit writes no line, not even a zero-row save.
    log().clear();
    db.commit();
    EXPECT_TRUE(log().lines.isEmpty());
}

TEST_F(TaskDBTest, DestructionCommitsAndAContinuedTaskFollowsOn)
{
    {
        // The inner scope destroys db while two results wait. The reopened TaskDB must find them
        // stored (row 2) and place the third after them.
        TaskDB db(kName);
        db.add(task(1));
        db.add(task(2));
    }
    TaskDB again(kName);
    ASSERT_TRUE(again.isOpen());
    EXPECT_EQ(again.row(), 2);
    again.add(task(3));
    again.commit();
    EXPECT_EQ(storedPaths(), QStringList({"p1.jpg", "p2.jpg", "p3.jpg"}));
}

// Rows come back in the order they were stored, not in whatever order SQLite picks for
// an unordered select (reverse_unordered_selects makes that order differ).
TEST_F(TaskDBTest, PagesFollowInsertionOrder)
{
    TaskDB db(kName);
    ASSERT_TRUE(onConnection("PRAGMA reverse_unordered_selects=ON"));
    for (int i = 0; i < 5; ++i)
        db.add(task(i));
    db.commit();
    QStringList paths;
    // Offsets 0, 2 and 4 read pages of two, two and one rows. The short last page must neither
    // repeat nor drop a row.
    for (int offset = 0; offset < 5; offset += 2)
        for (const auto& t : db.query(2, offset))
            paths.append(t.path);
    EXPECT_EQ(paths, QStringList({"p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"}));
    QStringList all;
    for (const auto& t : db.query())
        all.append(t.path);
    EXPECT_EQ(all, paths);
}

TEST_F(TaskDBTest, RefusesNamesThatAreNoTaskNames)
{
    // Refused names: empty, letters only, one carrying a backquote and further SQL, and digits
    // split by a space. For each one the TaskDB stays closed.
    for (const char* bad : {"", "abc", "1`(x); DROP TABLE History; --", "12 34"}) {
        SCOPED_TRACE(bad);
        TaskDB db(QString::fromUtf8(bad));
        EXPECT_FALSE(db.isOpen());
        db.add(task(1));
        db.commit();
        // A closed TaskDB still accepts results, but commit keeps them waiting, row() reports -1
        // and query() returns nothing.
        EXPECT_EQ(db.pendingCount(), 1);
        EXPECT_EQ(db.row(), -1);
        EXPECT_TRUE(db.query().isEmpty());
    }
    // No refused name creates the database file.
    EXPECT_FALSE(QFile::exists(dbPath()));
}

// A failing insert stores nothing of its commit and keeps everything for the next one.
TEST_F(TaskDBTest, FailedInsertKeepsResultsPending)
{
    TaskDB db(kName);
    db.add(task(1));
    db.add(task(2));
    db.commit();
    // The trigger aborts only on p4.jpg, the middle one of the next three results, so p3.jpg's
    // insert has already run when the abort happens. row() staying at 2 below shows the whole
    // batch was rolled back, not just the refused row.
    ASSERT_TRUE(exec({QString("CREATE TRIGGER refuse BEFORE INSERT ON `%1` WHEN new.path='p4.jpg' "
                              "BEGIN SELECT RAISE(ABORT,'refused'); END").arg(kName)}));
    db.add(task(3));
    db.add(task(4));
    db.add(task(5));
    db.commit();
    EXPECT_TRUE(logHas("Failed to save tasks"));
    EXPECT_EQ(db.pendingCount(), 3);
    EXPECT_EQ(db.row(), 2);
    // p6 is added while three results wait and the trigger is then dropped. One commit stores all
    // four, in order, after p1 and p2.
    db.add(task(6));
    ASSERT_TRUE(exec({"DROP TRIGGER refuse"}));
    db.commit();
    EXPECT_EQ(db.pendingCount(), 0);
    EXPECT_EQ(storedPaths(), QStringList({"p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg", "p5.jpg", "p6.jpg"}));
}

// A transaction that fails at its commit (a deferred constraint) keeps its results too.
TEST_F(TaskDBTest, FailedCommitKeepsResultsPending)
{
    // The table exists before TaskDB opens, with a deferred foreign key into the empty photo
    // table. Each insert succeeds, and the missing photo rows only fail the transaction at COMMIT.
    ASSERT_TRUE(exec({"CREATE TABLE photo(name TEXT PRIMARY KEY)",
                      QString("CREATE TABLE `%1`(path TEXT NOT NULL DEFAULT \"\" REFERENCES photo(name) "
                              "DEFERRABLE INITIALLY DEFERRED, success INT NOT NULL DEFAULT 0, "
                              "message TEXT NOT NULL DEFAULT \"\")").arg(kName)}));
    TaskDB db(kName);
    ASSERT_TRUE(db.isOpen());
    // SQLite leaves foreign keys off unless they are switched on for the connection, so they are
    // enabled on TaskDB's.
    ASSERT_TRUE(onConnection("PRAGMA foreign_keys=ON"));
    db.add(task(1));
    db.add(task(2));
    db.commit();
    EXPECT_TRUE(logHas("Failed to save tasks"));
    EXPECT_EQ(db.pendingCount(), 2);
    EXPECT_EQ(db.row(), 0);
    // Once the referenced photo rows exist, the same waiting results commit without being added
    // again.
    ASSERT_TRUE(exec({"INSERT INTO photo VALUES('p1.jpg')", "INSERT INTO photo VALUES('p2.jpg')"}));
    db.commit();
    EXPECT_EQ(db.pendingCount(), 0);
    EXPECT_EQ(storedPaths(), QStringList({"p1.jpg", "p2.jpg"}));
}

// While commits keep failing, adding does not retry at every single result.
TEST_F(TaskDBTest, FailingCommitsRetryAtEachFurtherThousand)
{
    TaskDB db(kName);
    // The trigger refuses every insert. Adding 2500 results tries a commit at the 1000th and at
    // the 2000th, and both fail, which gives two failure lines. It does not try again at each
    // result from 1001 to 1999.
    ASSERT_TRUE(exec({QString("CREATE TRIGGER refuse BEFORE INSERT ON `%1` "
                              "BEGIN SELECT RAISE(ABORT,'refused'); END").arg(kName)}));
    for (int i = 0; i < 2500; ++i)
        db.add(task(i));
    EXPECT_EQ(logCount("Failed to save tasks"), 2);
    EXPECT_EQ(db.pendingCount(), 2500);
    ASSERT_TRUE(exec({"DROP TRIGGER refuse"}));
    db.commit();
    EXPECT_EQ(db.row(), 2500);
    // query(1, 2499) is the last row, which shows all 2500 were stored in the order added.
    EXPECT_EQ(db.query(1, 2499).front().path, "p2499.jpg");
}

TEST_F(TaskDBTest, ViewInPlaceOfTheTableFailsWithoutLoss)
{
    // A view stands under the task's name where the table would be. Inserts into it fail, so the
    // result keeps waiting and a failure is logged.
    ASSERT_TRUE(exec({QString("CREATE VIEW `%1` AS SELECT 'x' AS path, 1 AS success, '' AS message").arg(kName)}));
    TaskDB db(kName);
    db.add(task(1));
    db.commit();
    EXPECT_EQ(db.pendingCount(), 1);
    EXPECT_TRUE(logHas("Failed to save tasks"));
}

TEST_F(TaskDBTest, SharesTheFileWithTheHistory)
{
    // The history records the task under kName and focuses it. The TaskDB is closed by its inner
    // scope before remain(0) runs; afterwards the task's table is gone from the shared file and no
    // failure was logged.
    HistoryDB history;
    ASSERT_TRUE(history.isOpen());
    HistoryDB::TaskInfo info;
    info.id = HistoryDB::newId();
    info.name = kName;
    info.createtime = kName.toLongLong();
    history.add(info);
    history.focus(info.id);
    {
        TaskDB db(kName);
        db.add(task(1));
        db.commit();
        EXPECT_EQ(db.row(), 1);
    }
    history.remain(0);
    EXPECT_FALSE(tables().contains(kName));
    EXPECT_FALSE(logHas("Failed"));
}

// ---- report ----------------------------------------------------------------

class ReportTest : public TaskDBTest
{
protected:
    // Report path inside the "out" folder that SetUp creates.
    QString report() const { return dir->path() + "/out/Result.xlsx"; }
    void SetUp() override
    {
        TaskDBTest::SetUp();
        // The folder must exist in advance; UnwritableFolderFailsAndKeepsNothing shows that toXlsx
        // does not create missing folders.
        QDir().mkpath(dir->path() + "/out");
    }
};

TEST_F(ReportTest, RowCounts)
{
    // Counts 0, 1000 and 2500 cover an empty table and sizes at and beyond the commit threshold.
    // Each count uses its own task name, so the tables do not mix; count 1000, for example, uses
    // 1700001000.
    for (int count : {0, 1000, 2500}) {
        SCOPED_TRACE(count);
        const QString name = QString::number(1700000000 + count);
        TaskDB db(name);
        for (int i = 0; i < count; ++i)
            db.add({QString("p%1.jpg").arg(i), i % 3 != 0, i % 3 ? QString() : QString("reason %1").arg(i)});
        db.commit();
        log().clear();
        ASSERT_TRUE(db.toXlsx(report()));
        // The logged total includes the header, so 1000 results give "row 1001 elapsed".
        EXPECT_TRUE(logHas(QString("row %1 elapsed").arg(count + 1)));
        const Sheet sheet = readXlsx(report());
        ASSERT_TRUE(sheet.ok);
        ASSERT_EQ(int(sheet.rows.size()), count + 1);
        EXPECT_EQ(sheet.rows.front(), QStringList({"文件名", "审核结果", "备注"}));
        for (int i = 0; i < count; ++i) {
            const QStringList& r = sheet.rows[size_t(i + 1)];
            ASSERT_GE(r.size(), 2) << i;
            EXPECT_EQ(r[0], QString("p%1.jpg").arg(i));
            EXPECT_EQ(r[1], i % 3 ? "通过" : "不通过");
            // value(2) is used rather than [2] because a passed row may have no third cell.
            EXPECT_EQ(r.value(2), i % 3 ? QString() : QString("reason %1").arg(i));
        }
        if (count > 0) {
            // The header is row 1, so the last data row must carry r equal to count+1 in the sheet
            // XML itself.
            EXPECT_TRUE(sheet.sheetXml.contains(QString("<row r=\"%1\"").arg(count + 1)));
        }
        // Only the report is left in the folder, no temporary file.
        EXPECT_EQ(QDir(dir->path() + "/out").entryList(QDir::Files | QDir::Hidden), QStringList({"Result.xlsx"}));
    }
}

TEST_F(ReportTest, LayoutAndFormats)
{
    TaskDB db(kName);
    db.add(task(1, false, "x"));
    db.commit();
    ASSERT_TRUE(db.toXlsx(report()));
    const Sheet sheet = readXlsx(report());
    ASSERT_TRUE(sheet.ok);
    // Widths 40, 20 and 80 for columns 1 to 3. The pattern accepts a fraction, so both 40 and 40.5
    // match.
    for (const auto& w : {std::make_pair(1, 40), std::make_pair(2, 20), std::make_pair(3, 80)}) {
        const QRegularExpression re(QString("<col min=\"%1\" max=\"%1\" width=\"%2(\\.\\d+)?\"").arg(w.first).arg(w.second));
        EXPECT_TRUE(re.match(sheet.sheetXml).hasMatch()) << w.first;
    }
    // Two fonts of size 12 beyond the default: one bold (the header), one plain.
    EXPECT_TRUE(sheet.stylesXml.contains(QRegularExpression("<font><b/><sz val=\"12\"/>")));
    EXPECT_TRUE(sheet.stylesXml.contains(QRegularExpression("<font><sz val=\"12\"/>")));
}

TEST_F(ReportTest, QuotesAndChineseRoundTrip)
{
    // Quotes, XML special characters, tab, newline, an emoji and control characters all appear
    // here. Text shaped like the spreadsheet escape _xHHHH_ must come back literally rather than
    // being decoded.
    const QList<TaskDB::Task> input = {
        {"o'brien \"q\".jpg", true, "<&> ' \" %1 %4"},
        {"证件照_张三.png", false, "101,未检测到人脸;102,头部姿态不正确"},
        {"tab\tand\nnewline.jpg", false, "línea ünïcode 😀"},
        // Texts that a spreadsheet would otherwise read as escaped characters.
        {"wang_x2023_01.jpg", false, "__x0041_x0042_ _x12_"},
        {"ctrl\x01\x1f.jpg", true, "_x005F_"},
    };
    TaskDB db(kName);
    for (const auto& t : input)
        db.add(t);
    db.commit();
    ASSERT_TRUE(db.toXlsx(report()));
    const Sheet sheet = readXlsx(report());
    ASSERT_TRUE(sheet.ok);
    // One header row plus one row per input.
    ASSERT_EQ(sheet.rows.size(), size_t(input.size() + 1));
    for (int i = 0; i < input.size(); ++i) {
        EXPECT_EQ(sheet.rows[size_t(i + 1)].value(0), input[i].path);
        EXPECT_EQ(sheet.rows[size_t(i + 1)].value(2), input[i].message);
    }
}

TEST_F(ReportTest, EarlierReportIsReplaced)
{
    {
        // The first report, from 50 rows under another task name, is overwritten by a one-row
        // report at the same path; only that row and the header remain.
        TaskDB db("1700000001");
        for (int i = 0; i < 50; ++i)
            db.add(task(i));
        db.commit();
        ASSERT_TRUE(db.toXlsx(report()));
    }
    TaskDB db(kName);
    db.add(task(7));
    db.commit();
    ASSERT_TRUE(db.toXlsx(report()));
    const Sheet sheet = readXlsx(report());
    ASSERT_EQ(sheet.rows.size(), 2u);
    EXPECT_EQ(sheet.rows[1].value(0), "p7.jpg");
}

TEST_F(ReportTest, UnwritableFolderFailsAndKeepsNothing)
{
    TaskDB db(kName);
    db.add(task(1));
    db.commit();
    // The "no/such" folders do not exist, so toXlsx returns false and logs a failure.
    EXPECT_FALSE(db.toXlsx(dir->path() + "/no/such/Result.xlsx"));
    EXPECT_TRUE(logHas("Failed to save"));
}

// Results that the table refused are in the report too, after the stored ones.
TEST_F(ReportTest, ResultsNotStoredAreReported)
{
    TaskDB db(kName);
    db.add(task(1));
    db.add(task(2, false, "闭眼"));
    db.commit();
    // From here on every insert fails, so p3 and p4 keep waiting.
    ASSERT_TRUE(exec({QString("CREATE TRIGGER refuse BEFORE INSERT ON `%1` "
                              "BEGIN SELECT RAISE(ABORT,'refused'); END").arg(kName)}));
    db.add(task(3));
    db.add(task(4, false, "嘴巴张开"));
    db.commit();
    ASSERT_EQ(db.pendingCount(), 2);
    ASSERT_TRUE(db.toXlsx(report()));
    const Sheet sheet = readXlsx(report());
    ASSERT_TRUE(sheet.ok);
    // Header, the two stored rows, then the two waiting rows in the order added.
    ASSERT_EQ(sheet.rows.size(), 5u);
    for (int i = 1; i <= 4; ++i) {
        EXPECT_EQ(sheet.rows[size_t(i)].value(0), QString("p%1.jpg").arg(i));
        // Odd i passed and even i failed, because task(2) and task(4) were added with false.
        EXPECT_EQ(sheet.rows[size_t(i)].value(1), i % 2 ? "通过" : "不通过");
    }
    EXPECT_EQ(sheet.rows[4].value(2), "嘴巴张开");
}

// A table that cannot be read still leaves a report with its header.
TEST_F(ReportTest, UnreadableTableGivesHeaderOnly)
{
    TaskDB db(kName);
    // Dropping the table after TaskDB opened makes its select fail. toXlsx still returns true and
    // writes only the header.
    ASSERT_TRUE(exec({QString("DROP TABLE `%1`").arg(kName)}));
    ASSERT_TRUE(db.toXlsx(report()));
    EXPECT_TRUE(logHas("Failed to query tasks"));
    const Sheet sheet = readXlsx(report());
    ASSERT_EQ(sheet.rows.size(), 1u);
}

} // namespace
