/*
 * Tests HistoryDB against a real SQLite file under each test's work root. The areas covered are
 * schema creation, the version-0 upgrade, rebuilding damaged files while keeping them aside, task
 * storage and naming, focus handling and trimming of old history. Each test drives HistoryDB
 * through its public calls and then checks the file directly through the WorkRoot helpers. It also
 * tampers with the file through exec to reach states HistoryDB itself does not write. Many checks
 * read HistoryDB's messages from the captured log, and all of them rely on HistoryDB opening the
 * same kolv.db3 that dbPath names.
 */
#include "DbTestUtil.h"

#include "kolv/HistoryDB.h"

#include <QFile>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QRegularExpression>

#include <algorithm>

using namespace dbtest;

namespace {

class HistoryDBTest : public WorkRoot
{
protected:
    // Names the task after its createtime: 1700000000 gives "1700000000". startcount 7 lets tests
    // see that add does not store it, since they read back 0, or 1 after one focus.
    static HistoryDB::TaskInfo info(const QString& id, qint64 createtime, const QString& workpath = "/photos")
    {
        HistoryDB::TaskInfo t;
        t.id = id;
        t.name = QString::number(createtime);
        t.workpath = workpath;
        t.createtime = createtime;
        t.startcount = 7;
        return t;
    }
    // Reads the raw focus value straight from Base, bypassing HistoryDB.
    QString focusValue() { return scalar("SELECT val FROM Base WHERE name='focus'").toString(); }
};

TEST_F(HistoryDBTest, NewFileGetsTheCurrentSchema)
{
    {
        // The inner scope destroys db before the file is inspected.
        HistoryDB db;
        ASSERT_TRUE(db.isOpen());
        EXPECT_EQ(db.current(), "");
    }
    EXPECT_TRUE(QFile::exists(dbPath()));
    EXPECT_EQ(tables(), QStringList({"Base", "History"}));
    EXPECT_EQ(columns("History"),
              QStringList({"id", "name", "workpath", "createtime", "startcount", "listfile", "sourcetype"}));
    EXPECT_EQ(rows("SELECT name,val FROM Base ORDER BY name"),
              (std::vector<QVariantList>{{"focus", ""}, {"version", "1"}}));
    // The schema comes from running an SQL file, which shows up in the log.
    EXPECT_TRUE(logHas("exec sql file"));
    EXPECT_FALSE(logHas("exec failed"));
    EXPECT_FALSE(logHas("Failed"));
}

TEST_F(HistoryDBTest, Version1FileIsLeftAsItIs)
{
    { HistoryDB db; db.add(info("{a}", 1700000000)); db.focus("{a}"); }
    // Drops the first open's log lines so the check below concerns only the reopening.
    log().clear();
    HistoryDB db;
    ASSERT_TRUE(db.isOpen());
    EXPECT_FALSE(logHas("exec sql file"));
    EXPECT_EQ(db.current(), "{a}");
    // 1 comes from the single focus, not from the 7 passed to add.
    EXPECT_EQ(db.task("{a}").startcount, 1);
}

TEST_F(HistoryDBTest, Version0FileIsUpgraded)
{
    makeVersion0();
    // Version 0 keeps its focus in a Focus table; the expected result shows the upgrade removes
    // that table without carrying its row over.
    ASSERT_TRUE(exec({"INSERT INTO History(id,name,workpath,createtime,startcount) "
                      "VALUES('{old}','1600000000','/old',1600000000,3)",
                      "INSERT INTO Focus(id,taskid) VALUES(0,'{old}')"}));
    HistoryDB db;
    ASSERT_TRUE(db.isOpen());
    EXPECT_FALSE(logHas("exec failed"));
    EXPECT_EQ(tables(), QStringList({"Base", "History"}));
    EXPECT_EQ(rows("SELECT name,val FROM Base ORDER BY name"),
              (std::vector<QVariantList>{{"focus", ""}, {"version", "1"}}));
    // The task survives with the new columns' defaults; it is no longer offered for continuing.
    EXPECT_EQ(db.current(), "");
    const HistoryDB::TaskInfo t = db.task("{old}");
    EXPECT_EQ(t.id, "{old}");
    EXPECT_EQ(t.name, "1600000000");
    EXPECT_EQ(t.workpath, "/old");
    EXPECT_EQ(t.startcount, 3);
    EXPECT_EQ(t.listfile, "");
    EXPECT_EQ(t.sourcetype, 0);
}

// An empty or unreadable file is rebuilt, so the history works afterwards.
TEST_F(HistoryDBTest, EmptyOrDamagedFileIsRebuilt)
{
    // The three shapes are a zero-length file, non-SQLite bytes, and a proper 16-byte header
    // followed by filler.
    const std::vector<std::pair<const char*, QByteArray>> cases = {
        {"empty", QByteArray()},
        {"garbage", QByteArray(4096, 'x')},
        {"header-only", QByteArray("SQLite format 3\0", 16) + QByteArray(84, '\xff')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        // Each case starts from an empty directory, so aside copies from earlier cases do not
        // count toward the one expected.
        QDir(dir->path()).removeRecursively();
        QDir().mkpath(dir->path());
        {
            QFile f(dbPath());
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.second);
        }
        {
            HistoryDB db;
            ASSERT_TRUE(db.isOpen());
            db.add(info("{n}", 1700000001));
            db.focus("{n}");
            EXPECT_EQ(db.current(), "{n}");
            EXPECT_EQ(db.task("{n}").name, "1700000001");
        }
        EXPECT_FALSE(logHas("exec failed"));
        EXPECT_EQ(tables(), QStringList({"Base", "History"}));
        // A damaged file is kept aside, never thrown away.
        if (!c.second.isEmpty()) {
            const QStringList aside = QDir(dir->path()).entryList({"kolv.db3.damaged-*"});
            ASSERT_EQ(aside.size(), 1);
            QFile kept(dir->path() + "/" + aside.front());
            ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
            EXPECT_EQ(kept.readAll(), c.second);
        }
        log().clear();
    }
}

// A damaged file goes aside with its journal: left beside the new file, the journal would be taken
// for that one's.
TEST_F(HistoryDBTest, DamagedFileGoesAsideWithItsJournal)
{
    // The explicit length keeps the leading zero byte, where a plain char* would stop.
    const QByteArray journal("\0 a journal that SQLite does not take as hot", 45);
    for (const auto& file : {std::make_pair(dbPath(), QByteArray(4096, 'x')), std::make_pair(dbPath() + "-journal", journal)}) {
        QFile f(file.first);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(file.second);
    }
    {
        HistoryDB db;
        ASSERT_TRUE(db.isOpen());
        db.add(info("{n}", 1700000001));
        EXPECT_EQ(db.task("{n}").name, "1700000001");
        // takeDamagedFile returns the aside path, and the old journal must sit next to it under
        // that path plus -journal.
        const QString aside = db.takeDamagedFile();
        ASSERT_FALSE(aside.isEmpty());
        QFile kept(aside + "-journal");
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), journal);
    }
    // Only kolv.db3 may remain of the two exact names; aside copies are filtered out of the check.
    EXPECT_EQ(QDir(dir->path()).entryList({"kolv.db3*"}).filter(QRegularExpression("^kolv.db3(-journal)?$")),
              QStringList({"kolv.db3"}));
}

TEST_F(HistoryDBTest, UnopenableFileLeavesItClosed)
{
    // Points TmpDir at a folder that does not exist, so the open fails; later calls must then
    // change nothing and read back empty.
    qApp->setProperty("TmpDir", dir->path() + "/missing/folder");
    HistoryDB db;
    EXPECT_FALSE(db.isOpen());
    EXPECT_TRUE(logHas("Failed to open database"));
    db.add(info("{a}", 1));
    db.focus("{a}");
    EXPECT_EQ(db.current(), "");
    EXPECT_EQ(db.task("{a}").id, "");
}

TEST_F(HistoryDBTest, TaskRoundTripKeepsEveryCharacter)
{
    HistoryDB db;
    ASSERT_TRUE(db.isOpen());
    // The path mixes single and double quotes, %-placeholders and non-ASCII text, any of which
    // would be altered if pasted into a statement or passed through arg. 4102444800 exceeds
    // 2147483647, the signed 32-bit maximum.
    HistoryDB::TaskInfo t = info(HistoryDB::newId(), 4102444800LL, "/data/o'brien/%1 %4/照片\"x\"");
    t.listfile = "/data/list '%2'.txt";
    t.sourcetype = 1;
    db.add(t);
    const HistoryDB::TaskInfo back = db.task(t.id);
    EXPECT_EQ(back.id, t.id);
    EXPECT_EQ(back.name, "4102444800");
    EXPECT_EQ(back.workpath, t.workpath);
    EXPECT_EQ(back.listfile, t.listfile);
    EXPECT_EQ(back.createtime, 4102444800LL);  // past 2038
    EXPECT_EQ(back.startcount, 0);             // whatever the record held
    EXPECT_EQ(back.sourcetype, 1);

    log().clear();
    // An unknown id must give an empty TaskInfo and log no failure.
    const HistoryDB::TaskInfo none = db.task("{nope}");
    EXPECT_EQ(none.id, "");
    EXPECT_EQ(none.name, "");
    EXPECT_EQ(none.createtime, 0);
    EXPECT_TRUE(log().lines.filter("Failed").isEmpty());
}

TEST_F(HistoryDBTest, NewIdAndTaskName)
{
    // A braced, lowercase 8-4-4-4-12 hex form.
    const QRegularExpression re("^\\{[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\}$");
    const QString a = HistoryDB::newId();
    EXPECT_TRUE(re.match(a).hasMatch()) << a.toStdString();
    EXPECT_NE(a, HistoryDB::newId());
    HistoryDB db;
    EXPECT_TRUE(HistoryDB::isTaskName(db.newTaskName()));
    // The checks cover empty text, letters, a space, SQL text, a minus sign and full-width digits,
    // and each must be refused.
    for (const char* bad : {"", "12a", "1 2", "1`; DROP TABLE History; --", "-1", "１２"})
        EXPECT_FALSE(HistoryDB::isTaskName(QString::fromUtf8(bad))) << bad;
}

// Two tasks of one second, or a clock set back to a stored task's second, never share a result table.
TEST_F(HistoryDBTest, NewTaskNameSkipsNamesInUse)
{
    HistoryDB db;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The current second and the next are stored tasks; the one after holds a result table only.
    db.add(info("{a}", now));
    db.add(info("{b}", now + 1));
    ASSERT_TRUE(exec({QString("CREATE TABLE `%1` (path TEXT)").arg(now + 2)}));
    const QString name = db.newTaskName();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    EXPECT_GE(name.toLongLong(), now + 3);
    // The clock may have ticked meanwhile, for as long as a busy machine took.
    EXPECT_LE(name.toLongLong(), std::max(now + 3, after));
}

// A name that is no task name is refused before it can reach a statement.
TEST_F(HistoryDBTest, AddRefusesNamesThatAreNoTaskNames)
{
    HistoryDB db;
    HistoryDB::TaskInfo t = info("{x}", 5);
    // The backtick would close a quoted table name if this were pasted into a statement.
    t.name = "5`; DROP TABLE History; --";
    db.add(t);
    EXPECT_TRUE(logHas("Failed to create task"));
    // add must write nothing, not merely log the refusal.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM History").toInt(), 0);
}

TEST_F(HistoryDBTest, FocusCountsStartsAndUnfocusClears)
{
    HistoryDB db;
    db.add(info("{a}", 10));
    db.focus("{a}");
    // Each focus adds one to startcount, so two calls give 2.
    db.focus("{a}");
    EXPECT_EQ(db.current(), "{a}");
    EXPECT_EQ(db.task("{a}").startcount, 2);
    db.unfocus();
    EXPECT_EQ(db.current(), "");
    // An id without a row still becomes the focus.
    db.focus("{ghost}");
    EXPECT_EQ(db.current(), "{ghost}");
    EXPECT_FALSE(logHas("Failed"));
}

TEST_F(HistoryDBTest, FailedFocusRollsBack)
{
    HistoryDB db;
    db.add(info("{a}", 10));
    db.focus("{a}");
    // The trigger aborts every History update, so the startcount step of the next focus fails.
    ASSERT_TRUE(exec({"CREATE TRIGGER no_count BEFORE UPDATE ON History BEGIN SELECT RAISE(ABORT,'blocked'); END"}));
    db.focus("{a}");
    EXPECT_TRUE(logHas("Failed to update startcount"));
    // The failed focus leaves both the focus and the count as they were: {a} with startcount 1.
    EXPECT_EQ(db.current(), "{a}");
    EXPECT_EQ(db.task("{a}").startcount, 1);
    // The trigger is still in place, so focusing {b} fails too.
    db.add(info("{b}", 11));
    db.focus("{b}");
    EXPECT_EQ(db.current(), "{a}");  // the mark moved back with the rollback
}

// Whatever the focus row holds is only ever bound, never pasted into a statement.
TEST_F(HistoryDBTest, TamperedFocusValuesAreHarmless)
{
    HistoryDB db;
    db.add(info("{a}", 10));
    const QStringList values = {"' OR '1'='1", "{a}'; DROP TABLE History; --", "%1", "{A}"};
    for (const QString& v : values) {
        SCOPED_TRACE(v.toStdString());
        // Quotes are doubled here, so Base holds each string exactly as listed.
        QString stmt = QString("UPDATE Base SET val='%1' WHERE name='focus'").arg(QString(v).replace("'", "''"));
        ASSERT_TRUE(exec({stmt}));
        EXPECT_EQ(db.current(), v);
        // None of these is a stored id; "{A}" must not find "{a}".
        EXPECT_EQ(db.task(db.current()).id, "");
        db.focus(v);
        EXPECT_EQ(db.current(), v);
    }
    // No focus on a tampered value touched task {a}'s counter.
    EXPECT_EQ(db.task("{a}").startcount, 0);
    EXPECT_EQ(tables(), QStringList({"Base", "History"}));
}

TEST_F(HistoryDBTest, MissingFocusRowReadsEmptyAndComesBack)
{
    HistoryDB db;
    // With the row gone, current() reads empty and logs it; focus must then write the row again.
    ASSERT_TRUE(exec({"DELETE FROM Base WHERE name='focus'"}));
    EXPECT_EQ(db.current(), "");
    EXPECT_TRUE(logHas("current is empty"));
    db.focus("{a}");
    EXPECT_EQ(db.current(), "{a}");
}

// A row whose name was tampered with cannot be continued: its name would become a table name.
TEST_F(HistoryDBTest, TaskWithTamperedNameIsNotOffered)
{
    HistoryDB db;
    db.add(info("{a}", 10));
    // Writes a backtick-bearing name behind HistoryDB's back; task() must refuse the row and log
    // the failure.
    ASSERT_TRUE(exec({"UPDATE History SET name='10`; DROP TABLE History; --' WHERE id='{a}'"}));
    EXPECT_EQ(db.task("{a}").id, "");
    EXPECT_TRUE(logHas("Failed to query task"));
}

TEST_F(HistoryDBTest, RemainKeepsTheNewestWithTheirTables)
{
    HistoryDB db;
    // Creates 23 tasks with createtime 1000 to 1022, each with a result table named after its
    // createtime.
    for (int i = 0; i < 23; ++i) {
        db.add(info(QString("{t%1}").arg(i), 1000 + i));
        ASSERT_TRUE(exec({QString("CREATE TABLE `%1`(path TEXT)").arg(1000 + i)}));
    }
    // With exactly 23 rows, remain(23) removes nothing.
    db.remain(23);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM History").toInt(), 23);
    // remain(20) removes the three oldest, 1000 to 1002, together with their tables, logging once
    // for each.
    db.remain(20);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM History").toInt(), 20);
    EXPECT_EQ(scalar("SELECT MIN(createtime) FROM History").toInt(), 1003);
    const QStringList t = tables();
    for (int i = 0; i < 23; ++i)
        EXPECT_EQ(t.contains(QString::number(1000 + i)), i >= 3) << i;
    EXPECT_EQ(logCount("remove history"), 3);
}

TEST_F(HistoryDBTest, RemainIsAllOrNothing)
{
    HistoryDB db;
    for (int i = 0; i < 23; ++i) {
        db.add(info(QString("{t%1}").arg(i), 1000 + i));
        ASSERT_TRUE(exec({QString("CREATE TABLE `%1`(path TEXT)").arg(1000 + i)}));
    }
    // Only {t1}, the second-oldest, is blocked; the expected result shows that {t0} and both
    // tables must survive along with it.
    ASSERT_TRUE(exec({"CREATE TRIGGER keep BEFORE DELETE ON History WHEN old.id='{t1}' "
                      "BEGIN SELECT RAISE(ABORT,'kept'); END"}));
    db.remain(20);
    EXPECT_TRUE(logHas("Failed to delete history"));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM History").toInt(), 23);
    EXPECT_TRUE(tables().contains("1000"));
    EXPECT_TRUE(tables().contains("1001"));
}

TEST_F(HistoryDBTest, RemainDeletesRowsWithTamperedNamesWithoutDropping)
{
    HistoryDB db;
    for (int i = 0; i < 3; ++i)
        db.add(info(QString("{t%1}").arg(i), 1000 + i));
    // Renaming the oldest task to History makes its table name the History table; remain must
    // delete the row yet keep that table.
    ASSERT_TRUE(exec({"UPDATE History SET name='History' WHERE id='{t0}'"}));
    db.remain(2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM History").toInt(), 2);
    EXPECT_TRUE(tables().contains("History"));
    EXPECT_FALSE(logHas("Failed"));
}

} // namespace
