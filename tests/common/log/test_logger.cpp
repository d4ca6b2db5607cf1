/*
 * Drives the Logger through Qt's message functions and checks what it writes under a temporary
 * logtest folder: line layout, per-level thresholds, console echo, appending across runs,
 * replacement of whatever stands at the log path, size-based rollover, whole lines under
 * concurrent threads, restoring the previous handler, and the fatal hook. Each test builds a
 * Logger from a Config inside a scope and sends messages while it lives. The file is read only
 * after that scope ends, once the destructor has written the exit line. Helpers build the expected
 * paths and line patterns, and two small RAII classes redirect standard output and keep an open of
 * a FIFO from hanging a test.
 */
#include "common/log/Logger.h"

#include "LogCapture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Version text the lines and banner must carry; main installs it as the application version, and
// the patterns escape it because it holds regex metacharacters such as the dot.
const char* kVersion = "1.2.2-220331140230";

QString tmpDir()
{
    // All logs of these tests share the logtest folder under the system temp location.
    return QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).absoluteFilePath("logtest");
}

Logger::Config config(const QString& suffix = QString(), int level = 0, bool console = false)
{
    // Aggregate initialisation in field order: folder, file name suffix, level and console echo;
    // every later field keeps its default, which DefaultRollingLimits checks.
    Logger::Config c{tmpDir(), suffix, level, console};
    return c;
}

QString logPath(const QString& suffix = QString())
{
    // The logger names its file after the application plus the suffix, so config("-1") and
    // logPath("-1") meet at <app>-1.log.
    return QDir(tmpDir()).absoluteFilePath(QCoreApplication::applicationName() + suffix + ".log");
}

QStringList readLines(const QString& path)
{
    QFile f(path);
    // A missing or unreadable file yields an empty list, so later contains checks fail rather than
    // abort.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // Text ending in a line feed leaves an empty last element; joining back with '\n' restores the
    // text exactly, which the " msg\n" style checks rely on.
    return QString::fromUtf8(f.readAll()).split('\n');
}

// The line format with the given level, thread, location and message, as a regular expression.
QRegularExpression lineRe(const QString& level, const QString& thread, const QString& location,
                          const QString& message)
{
    // Expected layout is [date time.ms][v<version>][LEVEL][thread] followed by the location, a
    // space and the message. Level, thread, location and message are inserted raw, so callers pass
    // regex fragments and must escape literal text themselves.
    return QRegularExpression(QStringLiteral("^\\[\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\]\\[v%1\\]"
                                             "\\[%2\\]\\[%3\\]%4 %5$")
                                  .arg(QRegularExpression::escape(kVersion), level, thread, location, message));
}

QString location(const char* file, int line, const char* function)
{
    // Builds "file:line - function" and escapes it, so the parentheses of a signature like "void
    // f()" match literally.
    return QRegularExpression::escape(QStringLiteral("%1:%2 - %3").arg(file).arg(line).arg(function));
}

int countMatches(const QStringList& lines, const QRegularExpression& re)
{
    int n = 0;
    for (const QString& l : lines)
        n += re.match(l).hasMatch();
    return n;
}

// Captures what is written to standard output while it lives.
class StdoutCapture
{
public:
    // Stdio is flushed first so earlier buffered output stays out of the file. A duplicate of
    // descriptor 1 is kept, then 1 is pointed at a truncated temp file. The opened descriptor can
    // be closed after dup2 because 1 now refers to the same file.
    StdoutCapture()
    {
        path = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).absoluteFilePath("stdout.txt");
        fflush(stdout);
        saved = dup(1);
        int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    // Flushes, puts the saved descriptor back on 1 and reads the file. Setting saved to -1 makes
    // this a once-per-capture step and tells the destructor the restore is done.
    QString text()
    {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        saved = -1;
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
    // Restores standard output when text() was never reached, e.g. when an assertion leaves the
    // test early.
    ~StdoutCapture()
    {
        if (saved >= 0)
            text();
    }

private:
    QString path;
    int saved = -1;
};

// A hang guard: when a writer's open of the FIFO at path still waits after 20 s, opens it for reading,
// which lets the writer go on; released() tells whether that was needed.
class FifoHangGuard
{
public:
    // The thread waits up to 20 s for released(). On timeout it opens the path for reading without
    // blocking, which completes a writer's blocking open of a FIFO. The encoded path is captured
    // by value because the thread outlives the constructor argument.
    explicit FifoHangGuard(const QString& path)
        : thread([this, p = QFile::encodeName(path)] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!done.wait_for(lock, std::chrono::seconds(20), [this] { return finished; }))
                  reader = ::open(p.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
          })
    {
    }
    // finished is set under the mutex before notifying, so the wait predicate sees it even if the
    // thread had not begun waiting yet. This must run before destruction, because destroying a
    // joinable std::thread calls std::terminate.
    bool released()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
        }
        done.notify_all();
        thread.join();
        if (reader >= 0)
            ::close(reader);
        return reader >= 0;
    }

private:
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Stays -1 unless the timeout path opened the path; it is read only after join, so it needs no
    // lock.
    int reader = -1;
    // Declared last so the mutex, condition variable and flags the lambda uses are constructed
    // before the thread starts.
    std::thread thread;
};

}  // namespace

TEST(Logger, LinesCarryTimeVersionLevelThreadLocationAndMessage)
{
    int line = 0;
    const char* function = nullptr;
    {
        Logger logger(config("-1"));
        // __LINE__ is taken on the same source line as the qDebug call, so it equals the line the
        // logger records, and Q_FUNC_INFO gives the function text expected in the location.
        qDebug() << "plain" << 42; line = __LINE__; function = Q_FUNC_INFO;

        QThread named;
        // The object name becomes the thread column. The lambda has no context object, so it runs
        // directly in the started thread and then ends that thread's event loop.
        named.setObjectName("FkitThread");
        QObject::connect(&named, &QThread::started, [&] { qWarning("from %s", "worker"); named.quit(); });
        named.start();
        named.wait();

        // A std::thread has no QThread name, so its line is expected to show the thread id as 0x
        // plus 16 hex digits.
        std::thread anonymous([] { qCritical() << "anonymous"; });
        anonymous.join();

        // writeUnlocked takes an explicit location, and that location and the quoted message must
        // appear unchanged in the file.
        Logger::writeUnlocked(QtCriticalMsg, "crash.cpp", 7, "void f()", "Crash!!! file: \"x.dmp\"");
        // Checked while the logger lives; DestructorRestoresPreviousHandler expects it empty
        // afterwards.
        EXPECT_EQ(Logger::filePath(), logPath("-1"));
    }
    const QStringList lines = readLines(logPath("-1"));
    const QString thisFile = QRegularExpression::escape(__FILE__);

    EXPECT_EQ(countMatches(lines, lineRe("DEBUG", "MainThread", location(__FILE__, line, function),
                                         "plain 42")), 1)
        << lines.join('\n').toStdString();
    EXPECT_EQ(countMatches(lines, lineRe("WARN", "FkitThread", thisFile + ":\\d+ - .*", "from worker")), 1);
    EXPECT_EQ(countMatches(lines, lineRe("ERROR", "0x[0-9a-f]{16}", thisFile + ":\\d+ - .*", "anonymous")), 1);
    EXPECT_EQ(countMatches(lines, lineRe("ERROR", "MainThread", location("crash.cpp", 7, "void f()"),
                                         QRegularExpression::escape("Crash!!! file: \"x.dmp\""))), 1);

    // Banner first, exit line last (its "\n\n" plus the line end leave two empty lines).
    const QString all = lines.join('\n');
    const QString app = QCoreApplication::applicationName();
    // The banner's build date is the executable's modification date, formatted as yyyy.MM.dd.
    const QString date = QFileInfo(QCoreApplication::applicationFilePath()).lastModified().toString("yyyy.MM.dd");
    EXPECT_TRUE(all.contains("[INFO][MainThread]"));
    EXPECT_TRUE(all.contains(QStringLiteral("\n    +-----------------------+\n       %1\n       Version %2\n"
                                            "       Build at %3\n    +-----------------------+\n")
                                 .arg(app, kVersion, date)))
        << all.toStdString();
    // The running time is expected below ten seconds, as 00:00:0d, and $ pins the exit line to the
    // very end of the file.
    EXPECT_TRUE(QRegularExpression("\\[INFO\\]\\[MainThread\\][^\n]*Exit\\. Process running time: \"00:00:0\\d\" "
                                   "\n\n\n$")
                    .match(all)
                    .hasMatch())
        << all.toStdString();
}

TEST(Logger, FileThresholdFollowsLevel)
{
    struct Case
    {
        int level;
        QStringList expected;  // of debug, info, warning, critical
    };
    // Level 0 keeps all four messages, 1 keeps warning and critical, 2 keeps critical only, and 3
    // keeps none; 4 and 7 keep info and above, matching the names LevelMappingAndNames gives those
    // numbers.
    const Case cases[] = {
        {0, {"d", "i", "w", "c"}}, {1, {"w", "c"}}, {2, {"c"}}, {3, {}}, {4, {"i", "w", "c"}}, {7, {"i", "w", "c"}},
    };
    for (const Case& c : cases) {
        // A separate file per level keeps one case's lines out of the next.
        const QString suffix = QStringLiteral("-level%1").arg(c.level);
        {
            Logger logger(config(suffix, c.level));
            qDebug("msg-d");
            qInfo("msg-i");
            qWarning("msg-w");
            qCritical("msg-c");
        }
        const QString text = readLines(logPath(suffix)).join('\n');
        // The leading space and trailing line feed make each check hit the message column at the
        // end of a whole line.
        for (const QString kind : {"d", "i", "w", "c"})
            EXPECT_EQ(text.contains(" msg-" + kind + "\n"), c.expected.contains(kind))
                << "level " << c.level << " message " << kind.toStdString();
    }
}

TEST(Logger, LevelMappingAndNames)
{
    const struct
    {
        int type;
        const char* name;
    } cases[] = {{0, "DEBUG"}, {1, "WARN"}, {2, "ERROR"}, {3, "FATAL"}, {4, "INFO"}, {7, "INFO"}, {-1, "INFO"}};
    for (const auto& c : cases)
        EXPECT_STREQ(logLevelName(logLevel(c.type)), c.name) << c.type;
    // The logger's own levels order by severity, unlike QtMsgType, where info comes after fatal.
    EXPECT_LT(LogDebug, LogInfo);
    EXPECT_LT(LogInfo, LogWarn);
    EXPECT_LT(LogWarn, LogError);
    EXPECT_LT(LogError, LogFatal);
}

TEST(Logger, RunningTimeText)
{
    const struct
    {
        qint32 secs;
        const char* text;
    } cases[] = {{0, "00:00:00"},      {5, "00:00:05"},       {3725, "01:02:05"},   {86399, "23:59:59"},
                 {86400, "1d-00:00:00"}, {90061, "1d-01:01:01"}, {200000, "2d-07:33:20"}, {-1, "oo"},
                 {INT32_MAX, "24855d-03:14:07"}};
    // Below 86400 s the text is hh:mm:ss, and from a full day on an "Nd-" prefix is added. For
    // example, 200000 s = 2 days (172800 s) + 27200 s, which is 7 h 33 min 20 s. A negative count
    // gives "oo", and INT32_MAX shows the day count is not capped.
    for (const auto& c : cases)
        EXPECT_EQ(runningTime(c.secs).toStdString(), c.text) << c.secs;
}

TEST(Logger, ConsoleOutputOnlyWhenAsked)
{
    for (bool console : {false, true}) {
        // The capture starts before the logger and is read after it is destroyed, so banner and
        // exit lines would show as well; with console off, stdout must stay entirely empty.
        StdoutCapture capture;
        {
            Logger logger(config(QString(), 0, console));
            qWarning("to the console?");
        }
        const QString out = capture.text();
        EXPECT_EQ(out.contains(QRegularExpression("\\]\\[WARN\\]\\[MainThread\\][^\n]* to the console\\?\n")), console)
            << out.toStdString();
        if (!console) {
            EXPECT_TRUE(out.isEmpty()) << out.toStdString();
        }
    }
}

TEST(Logger, SecondStartAppendsAndMissingFolderIsCreated)
{
    // The folder must be absent here, so the first Logger has to create it.
    ASSERT_FALSE(QDir(tmpDir()).exists());
    {
        Logger logger(config());
        qInfo("first run");
    }
    {
        Logger logger(config());
        qInfo("second run");
    }
    const QString text = readLines(logPath()).join('\n');
    EXPECT_TRUE(text.contains(" first run\n"));
    EXPECT_TRUE(text.contains(" second run\n"));
    EXPECT_LT(text.indexOf("first run"), text.indexOf("second run"));
    // Each run appends its own exit line, so two runs leave two, and the second run did not
    // truncate the first.
    EXPECT_EQ(text.count("Exit. Process running time:"), 2);
}

TEST(Logger, WhatStandsAtThePathIsReplacedUnlessItIsTheOldLog)
{
    // Each case plants something at the log path before the logger opens it. Only a regular file
    // left by an earlier run is appended to; anything else must give way to a new regular file.
    enum Planted { LinkToFile, HardLinkToFile, DanglingLink, Fifo, OldLog };
    const struct
    {
        const char* name;
        Planted planted;
    } cases[] = {{"link", LinkToFile}, {"hard link", HardLinkToFile}, {"dangling", DanglingLink}, {"fifo", Fifo},
                 {"old", OldLog}};
    ASSERT_TRUE(QDir().mkpath(tmpDir()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = logPath(QStringLiteral("-") + c.name);
        const QString elsewhere =
            QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation)).absoluteFilePath(c.name);
        // For OldLog the content is written at the log path itself; for the link cases it goes to
        // a file elsewhere in the temp folder that the path then points to.
        QFile old(c.planted == OldLog ? path : elsewhere);
        switch (c.planted) {
        case LinkToFile:
        case HardLinkToFile:
        case OldLog:
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("old content\n");
            old.close();
            if (c.planted == OldLog)
                break;
            if (c.planted == HardLinkToFile) {
                ASSERT_EQ(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(path).constData()), 0);
                break;
            }
            // A symbolic link to the file just written takes the same step as the dangling link,
            // whose target is never created.
            Q_FALLTHROUGH();
        case DanglingLink:
            ASSERT_TRUE(QFile::link(elsewhere, path));
            break;
        case Fifo:
            // Opening a FIFO for writing blocks until a reader appears; the guard below ends such
            // a wait.
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            break;
        }

        // Built before the logger, so its 20 s timer runs while the logger opens the path.
        FifoHangGuard guard(path);
        {
            Logger logger(config(QStringLiteral("-") + c.name));
            qInfo("the new line");
        }
        // released() is true only when the guard had to open the path for reading because the open
        // had waited 20 s.
        EXPECT_FALSE(guard.released()) << "the logger waited for a reader";

        const QFileInfo info(path);
        EXPECT_FALSE(info.isSymLink());
        EXPECT_TRUE(info.isFile());
        if (!info.isFile())
            continue;  // reading a FIFO would wait for a writer
        const QString text = readLines(path).join('\n');
        EXPECT_TRUE(text.contains(" the new line\n")) << text.toStdString();
        EXPECT_EQ(text.startsWith("old content\n"), c.planted == OldLog) << text.toStdString();
        // The link target keeps its old content, so the logger replaced the link rather than
        // writing through it. In the other cases nothing may appear at the elsewhere path, so a
        // dangling link was not followed to create its target.
        if (c.planted == LinkToFile || c.planted == HardLinkToFile) {
            EXPECT_EQ(readLines(elsewhere).join('\n').toStdString(), "old content\n");
        } else {
            EXPECT_FALSE(QFileInfo::exists(elsewhere));
        }
    }
}

TEST(Logger, DefaultRollingLimits)
{
    Logger::Config c;
    // config() passes console false, overriding the default checked below; the rolling limits stay
    // at these values unless a test sets them.
    EXPECT_EQ(c.maxFileSize, 10 * 1024 * 1024);
    EXPECT_EQ(c.maxBackupIndex, 10);
    EXPECT_EQ(c.level, 0);
    EXPECT_TRUE(c.console);
}

TEST(Logger, RollsOverAtSizeKeepingTenBackups)
{
    Logger::Config c = config("-roll");
    // With a 2000-byte limit, 600 lines of well over a hundred bytes each cause dozens of
    // rollovers, far more than ten backups can hold.
    c.maxFileSize = 2000;
    {
        Logger logger(c);
        for (int i = 0; i < 600; ++i)
            qDebug("line %05d %s", i, "0123456789012345678901234567890123456789");
    }
    const QString base = logPath("-roll");
    EXPECT_TRUE(QFile::exists(base));
    for (int i = 1; i <= 10; ++i)
        EXPECT_TRUE(QFile::exists(base + "." + QString::number(i))) << i;
    EXPECT_FALSE(QFile::exists(base + ".11"));
    EXPECT_EQ(QDir(tmpDir()).entryList(QDir::Files).size(), 11);

    // A file rolls over with the line that takes it past the limit, and only then (a line's length
    // grows with the source path it names, so the bound is the file's own last line); ".1" is newer
    // than ".2": numbers grow from .10 down to the file.
    int previousFirst = -1;
    for (int i = 10; i >= 0; --i) {
        const QString path = i ? base + "." + QString::number(i) : base;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << i;
        const QByteArray bytes = f.readAll();
        ASSERT_TRUE(bytes.isEmpty() || bytes.endsWith('\n')) << i;
        // lastLine is the final line's length including its line feed, found by searching
        // backwards for the previous '\n' from just before the trailing one. For "ab\ncd\n" (size
        // 6), lastIndexOf('\n', 4) is 2, so lastLine = 6 - 3 = 3. A single-line file gets -1 + 1 =
        // 0, so lastLine is the whole size.
        const qint64 lastLine = bytes.size() - (bytes.lastIndexOf('\n', bytes.size() - 2) + 1);
        // Without its last line, every file is within the limit, so no file rolls before it
        // crosses the limit.
        EXPECT_LE(bytes.size() - lastLine, c.maxFileSize) << i;
        // Each backup crossed the limit with its last line, while the live file has not crossed it
        // yet.
        if (i > 0)
            EXPECT_GT(bytes.size(), c.maxFileSize) << i;
        else
            EXPECT_LE(bytes.size(), c.maxFileSize);
        const QRegularExpressionMatch m = QRegularExpression(" line (\\d{5}) ").match(readLines(path).join('\n'));
        if (!m.hasMatch())
            continue;  // the last file may hold only the exit line
        // Walking from .10 to the live file, the first line number must grow, so .10 holds the
        // oldest surviving lines.
        EXPECT_GT(m.captured(1).toInt(), previousFirst) << i;
        previousFirst = m.captured(1).toInt();
    }
    // The oldest lines are gone for good.
    QString everything;
    for (const QString& f : QDir(tmpDir()).entryList(QDir::Files))
        everything += readLines(QDir(tmpDir()).absoluteFilePath(f)).join('\n');
    EXPECT_FALSE(everything.contains(" line 00000 "));
    EXPECT_TRUE(everything.contains(" line 00599 "));
}

TEST(Logger, ConcurrentThreadsWriteWholeLines)
{
    // 8 threads of 300 lines each; every line must come out whole and match the pattern.
    const int threads = 8, perThread = 300;
    {
        Logger logger(config("-mt"));
        std::vector<QThread*> workers;
        for (int t = 0; t < threads; ++t) {
            QThread* w = QThread::create([t] {
                for (int i = 0; i < perThread; ++i)
                    qDebug("worker %d message %d %s", t, i, "some padding text to make lines longer");
            });
            // The name is set before start, so each thread's lines show Worker<t> in the thread
            // column.
            w->setObjectName(QStringLiteral("Worker%1").arg(t));
            workers.push_back(w);
        }
        for (QThread* w : workers)
            w->start();
        for (QThread* w : workers) {
            w->wait();
            delete w;
        }
    }
    const QStringList lines = readLines(logPath("-mt"));
    const QRegularExpression re =
        lineRe("DEBUG", "Worker(\\d)", ".*", "worker (\\d) message \\d+ some padding text to make lines longer");
    int matched = 0;
    for (const QString& l : lines) {
        const QRegularExpressionMatch m = re.match(l);
        if (m.hasMatch()) {
            ++matched;
            // Capture 1 is the digit in the thread column and capture 2 the digit in the message;
            // equal values mean no line carries another thread's name.
            EXPECT_EQ(m.captured(1), m.captured(2));
        }
    }
    // Exactly 2400 matching lines means no line was lost or split by interleaving.
    EXPECT_EQ(matched, threads * perThread);
}

TEST(Logger, DestructorRestoresPreviousHandler)
{
    QStringList seen;
    {
        // previous is in place before the Logger and is expected to receive only the message sent
        // after the Logger is gone.
        LogCapture previous;
        {
            Logger logger(config());
            qInfo("into the log");
        }
        qInfo("after the logger");
        seen = previous.lines;
    }
    EXPECT_EQ(seen, QStringList{"after the logger"});
    // filePath is empty once the logger has been destroyed.
    EXPECT_TRUE(Logger::filePath().isEmpty());
    const QString text = readLines(logPath()).join('\n');
    EXPECT_TRUE(text.contains("into the log"));
    EXPECT_FALSE(text.contains("after the logger"));
}

TEST(Logger, FatalHandlerSeesTheMessageAfterItIsWritten)
{
    // qFatal aborts, so it runs in a death test; the hook and the written line show in its output.
    EXPECT_DEATH(
        {
            Logger logger(config(QString(), 0, false));
            Logger::setOnFatal([](const QString& message) {
                // The hook reads the log file, so the written flag is 1 only if the FATAL line
                // reached the file before the hook ran.
                const QByteArray text = readLines(logPath()).join('\n').toUtf8();
                fprintf(stderr, "hook: %s written=%d\n", qPrintable(message), text.contains("][FATAL][MainThread]"));
            });
            qFatal("fatal %d", 3);
        },
        "hook: fatal 3 written=1");
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The lines and banner are expected to carry this version, which is set here before any Logger
    // exists.
    QCoreApplication::setApplicationVersion(kVersion);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
