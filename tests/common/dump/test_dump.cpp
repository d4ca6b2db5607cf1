/*
 * Checks how a crash is reported: the exit signal, a single dump file named with a local
 * timestamp, what the dump contains and who may read it, and the crash line written to the log and
 * the console. Most tests start kolv_dump_crasher as a child process through runCrasher, in a work
 * folder under temp named after the mode. CrashRun then rebuilds the log and dump paths that the
 * crasher sets up. Other tests call Dump::init and Dump::generateMiniDump in this process to check
 * the path-length limit and what happens when a dump name is already taken.
 */
#include "common/dump/Dump.h"
#include "common/log/Logger.h"

#include "Wait.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>

#include <unistd.h>

namespace {

// Program name that appears in the crasher's log file name, dump names, dump header and backtrace.
const char* kCrasherName = "kolv_dump_crasher";

// The same name always gives the same path, so separate calls share a folder. The links test uses
// the "segv" work folder that runCrasher("segv") also uses.
QString tmpPath(const QString& name)
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).absoluteFilePath(name);
}

QString readAll(const QString& path)
{
    QFile f(path);
    // Returns an empty string if the file cannot be opened, so a missing file makes the later
    // contains or startsWith checks fail instead of erroring.
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Result of one crasher run; when status is CrashExit the tests compare code with the signal
// number.
struct CrashRun
{
    QProcess::ExitStatus status = QProcess::NormalExit;
    int code = -1;
    QString out;
    QString work;
    // Matches the crasher's Logger config: folder "<work>/log" and suffix "-1" after the program
    // name.
    QString log() const { return readAll(work + "/log/" + kCrasherName + "-1.log"); }
    // The dump folder the crasher uses in every mode except "longpath".
    QString dumpDir() const { return work + "/deep/er/dump"; }
};

CrashRun runCrasher(const QString& mode, const QString& after = QString(), const QString& tz = QString())
{
    CrashRun r;
    r.work = tmpPath(mode);
    QStringList args{mode, r.work};
    // A null `after` passes no third argument; an empty but non-null one still passes an empty
    // argument.
    if (!after.isNull())
        args << after;
    QProcess p;
    // With no zone given, the child inherits this process's environment unchanged.
    if (!tz.isEmpty()) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", tz);
        p.setProcessEnvironment(env);
    }
    p.start(KOLV_DUMP_CRASHER, args);
    // EXPECT rather than ASSERT, so a timeout is reported and the status and code are still
    // recorded.
    EXPECT_TRUE(p.waitForFinished(kolvtest::kNeverMs)) << mode.toStdString();
    r.status = p.exitStatus();
    r.code = p.exitCode();
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    return r;
}

QString tsRe()
{
    // Millisecond timestamp followed by the version that the crasher sets with
    // setApplicationVersion.
    return QStringLiteral("\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\]\\[v1\\.2\\.2-220331140230\\]");
}

QRegularExpression crashLineRe(const QString& thread, const QString& path)
{
    // Matches one whole log line from timestamp to the quoted dump path; MultilineOption anchors ^
    // and $ at each line, and the path is escaped because temp paths contain '.' and may contain
    // other regex characters.
    return QRegularExpression(QStringLiteral("^%1\\[ERROR\\]\\[%2\\][^\n]*Dump\\.cpp:\\d+ - [^\n]* Crash!!! file: \"%3\"$")
                                  .arg(tsRe(), thread, QRegularExpression::escape(path)),
                              QRegularExpression::MultilineOption);
}

}  // namespace

TEST(Dump, CrashLeavesDumpAndCriticalLine)
{
    const struct
    {
        const char* mode;
        int signo;
        const char* name;
        const char* thread;
    } cases[] = {
        {"segv", SIGSEGV, "SIGSEGV", "MainThread"},
        {"abort", SIGABRT, "SIGABRT", "MainThread"},
        {"fpe", SIGFPE, "SIGFPE", "MainThread"},
        {"thread", SIGSEGV, "SIGSEGV", "FkitThread"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
        const CrashRun r = runCrasher(c.mode);
        const QDateTime afterRun = QDateTime::currentDateTime().addSecs(1);
        // The process still ends by its signal.
        EXPECT_EQ(r.status, QProcess::CrashExit);
        EXPECT_EQ(r.code, c.signo);

        const QStringList files = QDir(r.dumpDir()).entryList(QDir::Files);
        // ASSERT so that files.first() below is never called on an empty list.
        ASSERT_EQ(files.size(), 1) << files.join(',').toStdString();
        const QRegularExpressionMatch name =
            QRegularExpression(QStringLiteral("^%1-(\\d{8}-\\d{6})\\.dmp$").arg(kCrasherName)).match(files.first());
        ASSERT_TRUE(name.hasMatch()) << files.first().toStdString();
        const QDateTime stamp = QDateTime::fromString(name.captured(1), "yyyyMMdd-HHmmss");
        EXPECT_TRUE(stamp >= before.addMSecs(-before.time().msec()) && stamp <= afterRun)
            << name.captured(1).toStdString();

        const QString path = r.dumpDir() + "/" + files.first();
        const QString dump = readAll(path);
        EXPECT_TRUE(dump.startsWith("Crash report\nProgram: kolv_dump_crasher\nVersion: 1.2.2-220331140230\n"));
        EXPECT_TRUE(dump.contains(QStringLiteral("\nSignal: %1 (%2)\n").arg(c.signo).arg(c.name)));
        // At least three backtrace lines must sit between the two headers.
        EXPECT_TRUE(dump.contains(QRegularExpression("\nBacktrace:\n(.+\n){3,}\nMemory map:\n")));
        EXPECT_TRUE(dump.contains(kCrasherName));  // frames and the map name the program
        EXPECT_TRUE(dump.contains("[stack]"));
        if (c.signo == SIGSEGV) {
            // A write through a null pointer reports SEGV_MAPERR at address zero; this check
            // covers the "segv" and "thread" cases.
            EXPECT_TRUE(dump.contains("Code: 1 SEGV_MAPERR\nFault address: 0x0000000000000000\n"));
        }
        // The owner can read the dump, but other users cannot.
        EXPECT_TRUE(QFileInfo(path).permissions() & QFile::ReadOwner);
        EXPECT_FALSE(QFileInfo(path).permissions() & QFile::ReadOther);

        EXPECT_TRUE(r.log().contains(crashLineRe(c.thread, path))) << r.log().toStdString();
        // Console output is turned on in the crasher's Logger config, so the same line also
        // reaches stdout.
        EXPECT_TRUE(r.out.contains(crashLineRe(c.thread, path)));  // console output asked for
    }
}

TEST(Dump, AfterCrashCommandRuns)
{
    const QString marker = tmpPath("after ran");
    // The marker path contains a space, so the command only works if the quotes survive.
    const CrashRun r = runCrasher("segv", QStringLiteral("touch \"%1\"").arg(marker));
    EXPECT_EQ(r.status, QProcess::CrashExit);
    EXPECT_EQ(r.code, SIGSEGV);
    QElapsedTimer timer;
    timer.start();
    // The command may finish after the crasher has exited, so the test polls for the marker up to
    // kNeverMs.
    while (!QFile::exists(marker) && timer.elapsed() < kolvtest::kNeverMs)
        QThread::msleep(20);
    EXPECT_TRUE(QFile::exists(marker));
    // The log line shows the command in quotes with its inner quotes backslash-escaped: "touch
    // \"<marker>\"".
    EXPECT_TRUE(r.log().contains(QRegularExpression(
        QStringLiteral("\\[DEBUG\\]\\[MainThread\\][^\n]* %1\n").arg(QRegularExpression::escape(
            QStringLiteral("\"touch \\\"%1\\\"\"").arg(marker))))))
        << r.log().toStdString();
    EXPECT_EQ(QDir(r.dumpDir()).entryList(QDir::Files).size(), 1);
}

TEST(Dump, NoDumpUnderDebugger)
{
    const CrashRun r = runCrasher("traced");
    // 77 is the tracer child's exit code when PTRACE_TRACEME is refused.
    if (r.status == QProcess::NormalExit && r.code == 77)
        GTEST_SKIP() << "ptrace is not permitted in this environment";
    EXPECT_EQ(r.status, QProcess::NormalExit);
    EXPECT_EQ(r.code, 0) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains("underDebugger=1\n")) << r.out.toStdString();
    // The tracer saw the fault, then the handler's re-raise: the debugger keeps the crash.
    const QRegularExpressionMatch m = QRegularExpression("tracee signal (\\d+) segv stops (\\d+)").match(r.out);
    ASSERT_TRUE(m.hasMatch()) << r.out.toStdString();
    EXPECT_EQ(m.captured(1).toInt(), SIGSEGV);
    // Two SIGSEGV stops at least: the original fault and the handler re-raising it.
    EXPECT_GE(m.captured(2).toInt(), 2);
    // No dump folder may be created at all, not even its first level.
    EXPECT_FALSE(QDir(r.work + "/deep").exists());
    EXPECT_FALSE(r.log().contains("Crash!!!"));
}

TEST(Dump, OverlongFolderIsRefusedAndTheProcessStillEnds)
{
    // In this mode the dump folder name is 5000 'x' characters long.
    const CrashRun r = runCrasher("longpath");
    EXPECT_EQ(r.status, QProcess::CrashExit);
    EXPECT_EQ(r.code, SIGSEGV);
    EXPECT_TRUE(r.log().contains("Dump path too long or empty, no dump will be written:"));
    EXPECT_FALSE(r.log().contains("Crash!!!"));
    // Only the log folder exists, so the refused dump folder was never created.
    EXPECT_EQ(QDir(r.work).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"log"});
}

TEST(Dump, NamesAndLinesUseLocalTime)
{
    // A zone eight hours east of UTC, given as a POSIX rule so no zone database is needed.
    const QDateTime utc = QDateTime::currentDateTimeUtc();
    // POSIX TZ signs are inverted, so "CST-8" is UTC+8.
    const CrashRun r = runCrasher("segv", QString(), "CST-8");
    // Both times lie within the run, eight hours on, however long a busy machine took for it.
    const qint64 run = utc.secsTo(QDateTime::currentDateTimeUtc());
    const QStringList files = QDir(r.dumpDir()).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 1);
    const QRegularExpressionMatch name = QRegularExpression("-(\\d{8}-\\d{6})\\.dmp$").match(files.first());
    ASSERT_TRUE(name.hasMatch());
    QDateTime stamp = QDateTime::fromString(name.captured(1), "yyyyMMdd-HHmmss");
    // Reading the local stamp as UTC makes secsTo give the zone offset plus the time taken by the
    // run; the 2 s slack covers truncation to whole seconds.
    stamp.setTimeSpec(Qt::UTC);
    const qint64 shift = utc.secsTo(stamp);
    EXPECT_TRUE(shift >= 8 * 3600 - 2 && shift <= 8 * 3600 + run + 2) << shift << " in a run of " << run << " s";

    const QRegularExpressionMatch line =
        QRegularExpression("^\\[(\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2})\\.\\d{3}\\][^\n]*Crash!!!",
                           QRegularExpression::MultilineOption)
            .match(r.log());
    ASSERT_TRUE(line.hasMatch()) << r.log().toStdString();
    QDateTime logged = QDateTime::fromString(line.captured(1), "yyyy-MM-dd hh:mm:ss");
    logged.setTimeSpec(Qt::UTC);
    const qint64 loggedShift = utc.secsTo(logged);
    EXPECT_TRUE(loggedShift >= 8 * 3600 - 2 && loggedShift <= 8 * 3600 + run + 2) << loggedShift;
}

TEST(Dump, NotTracedByDefault)
{
    // Fails if the test binary itself is started under a debugger.
    EXPECT_FALSE(Dump::underDebugger());
}

// A folder below the temp folder whose dump path has exactly `pathLength` bytes.
QString folderForPathLength(int pathLength)
{
    const QString app = QCoreApplication::applicationName();
    // 1 for the slash, the app name, and 20 for "-yyyyMMdd-HHmmss.dmp" (1+8+1+6+4).
    const int fixed = 1 + app.size() + 20;  // "/<app>-yyyyMMdd-HHmmss.dmp"
    QString dir = tmpPath("long");
    while (dir.size() + fixed < pathLength) {
        const int room = pathLength - fixed - dir.size() - 1;
        dir += "/" + QString(qMin(200, qMax(1, room)), QLatin1Char('d'));
    }
    return dir;
}

TEST(Dump, PathLengthAtTheBufferLimit)
{
    const struct
    {
        int pathLength;
        int result;
    } cases[] = {{Dump::PathBufferSize - 1, 1}, {Dump::PathBufferSize, -1}, {Dump::PathBufferSize + 500, -1}};
    for (const auto& c : cases) {
        const QString dir = folderForPathLength(c.pathLength);
        ASSERT_EQ(dir.size() + 1 + QCoreApplication::applicationName().size() + 20, c.pathLength);
        Dump::init(dir, QString());
        // Called directly in this process with null signal-info and context pointers.
        EXPECT_EQ(Dump::generateMiniDump(SIGSEGV, nullptr, nullptr), c.result) << c.pathLength;
        EXPECT_EQ(QDir(dir).entryList(QDir::Files).size(), c.result == 1 ? 1 : 0) << c.pathLength;
        // Cleared between cases so that the file count for the next case starts from zero.
        QDir(tmpPath("long")).removeRecursively();
    }
}

TEST(Dump, SameNameGetsAnotherNameAndTheEarlierFileStays)
{
    const QString dir = tmpPath("dumps");
    ASSERT_TRUE(QDir().mkpath(dir));
    // Occupy the names of this second and the next with earlier dumps; the crash takes a new name.
    const QDateTime now = QDateTime::currentDateTime();
    QStringList taken;
    for (int i = 0; i < 2; ++i) {
        // Names for this second and the next, so the dump written just after must collide and fall
        // back to a "-1" suffix.
        taken << QStringLiteral("%1-%2").arg(QCoreApplication::applicationName(), now.addSecs(i).toString("yyyyMMdd-HHmmss"));
        QFile f(QStringLiteral("%1/%2.dmp").arg(dir, taken.last()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // 200000 'J' bytes, so any truncation or overwrite of the earlier file shows up in the
        // comparison.
        f.write(QByteArray(200000, 'J'));
    }
    Dump::init(dir, QString());
    EXPECT_EQ(Dump::generateMiniDump(SIGABRT, nullptr, nullptr), 1);
    const QStringList files = QDir(dir).entryList(QDir::Files);
    ASSERT_EQ(files.size(), 3) << files.join(',').toStdString();
    int written = 0;
    for (const QString& f : files) {
        const QString text = readAll(dir + "/" + f);
        // chopped(4) drops ".dmp"; chopped(6) below drops "-1.dmp".
        if (taken.contains(f.chopped(4))) {
            EXPECT_EQ(text, QString(200000, 'J')) << f.toStdString();
        } else {
            ++written;
            EXPECT_TRUE(taken.contains(f.chopped(6)) && f.endsWith("-1.dmp")) << f.toStdString();
            EXPECT_TRUE(text.startsWith("Crash report\n"));
            EXPECT_TRUE(text.contains("\nSignal: 6 (SIGABRT)\n"));
        }
    }
    EXPECT_EQ(written, 1);
}

TEST(Dump, LinksAtTheDumpNamesAreLeftAndANewFileMade)
{
    const struct
    {
        const char* name;
        bool hard;
    } cases[] = {{"symbolic", false}, {"hard", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Links at the names of the next seconds, to a file elsewhere; the crash comes within them.
        const QString target = tmpPath(QStringLiteral("target-%1").arg(c.name));
        {
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("kept\n");
        }
        const QString work = tmpPath("segv");
        QDir(work).removeRecursively();
        const QString dir = work + "/deep/er/dump";
        ASSERT_TRUE(QDir().mkpath(dir));
        const QDateTime now = QDateTime::currentDateTime();
        QStringList planted;
        // Links from one second before to ten seconds after now, covering the crash time even if
        // the child starts slowly.
        for (int i = -1; i <= 10; ++i) {
            planted << QStringLiteral("%1-%2.dmp").arg(kCrasherName, now.addSecs(i).toString("yyyyMMdd-HHmmss"));
            const QByteArray link = QFile::encodeName(dir + "/" + planted.last());
            ASSERT_EQ(c.hard ? ::link(QFile::encodeName(target).constData(), link.constData())
                             : ::symlink(QFile::encodeName(target).constData(), link.constData()),
                      0);
        }

        const CrashRun r = runCrasher("segv");
        EXPECT_EQ(r.status, QProcess::CrashExit);
        EXPECT_EQ(r.code, SIGSEGV);
        // An unchanged target shows the dump was not written through either kind of link.
        EXPECT_EQ(readAll(target).toStdString(), "kept\n");
        QStringList dumps;
        // QDir::System also lists entries such as broken symlinks, so every planted link is seen
        // here.
        for (const QFileInfo& f : QDir(dir).entryInfoList(QDir::Files | QDir::System)) {
            if (!planted.contains(f.fileName()))
                dumps << f.fileName();
            else
                EXPECT_EQ(f.isSymLink(), !c.hard) << f.fileName().toStdString();  // left as planted
        }
        if (dumps.size() != 1) {
            ADD_FAILURE() << "dumps: " << dumps.join(',').toStdString();
            // Skips the name and content checks, which need exactly one new dump.
            continue;
        }
        // The new dump reuses a planted name with "-1" added.
        EXPECT_TRUE(dumps.first().endsWith("-1.dmp") && planted.contains(dumps.first().chopped(6) + ".dmp"))
            << dumps.first().toStdString();
        EXPECT_TRUE(readAll(dir + "/" + dumps.first()).startsWith("Crash report\nProgram: kolv_dump_crasher\n"));
        EXPECT_TRUE(r.log().contains(crashLineRe("MainThread", dir + "/" + dumps.first()))) << r.log().toStdString();
    }
}

int main(int argc, char** argv)
{
    // Gives the tests an application name, which the in-process dump paths and folderForPathLength
    // use.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
