/*
 * Routes Qt messages into one log-line format, written to a rolling file and optionally to
 * standard output, plus an allocation-free writer for the crash handler. State lives in two
 * places: a mutex-guarded State holds the path, sizes, limits and callbacks, and atomics, fixed
 * arrays and a per-thread name back writeUnlocked, which takes no lock. The constructor fills both
 * and installs messageHandler. Each message is formatted outside the lock, then written under it,
 * and the file is rolled once it passes maxFileSize. The destructor logs the running time,
 * restores the previous handler and closes the file, after which writeUnlocked falls back to
 * standard error.
 */
#include "common/log/Logger.h"

#include "common/log/SafeFormat.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Read by the unlocked crash path, so plain atomics and fixed buffers with constant initialisation.
std::atomic<bool> g_active{false};
// -1 means no open file; messageHandler retries opening on the next message.
std::atomic<int> g_fd{-1};
std::atomic<bool> g_console{false};
// In LogLevel units; it filters only the file, never the console.
std::atomic<int> g_threshold{LogDebug};
std::atomic<long> g_utcOffset{0};
char g_version[128] = {0};

// Name of the calling thread as it was last logged, for the crash path.
thread_local char t_threadName[64] = {0};
// Per-thread guard against re-entry while a message is being written.
thread_local bool t_inHandler = false;

struct State
{
    std::mutex mutex;
    QByteArray path;  // log file in the file system's encoding
    QString filePath;
    QByteArray version;
    // Bytes in the current file, counted from fstat at open plus each line written.
    qint64 size = 0;
    qint64 maxFileSize = 0;
    int maxBackupIndex = 0;
    // The handler that was active before, restored by the destructor.
    QtMessageHandler previous = nullptr;
    Logger::FatalHandler onFatal;
};

State& state()
{
    static State s;
    return s;
}

// Opens the log file for appending, creating its folder first; the caller holds the mutex. Also after
// a rollover: a name planted there (a link of either kind, a FIFO) is replaced, never written through.
void openFile(State& s)
{
    // If the folder or file cannot be made, g_fd is -1 and the size is 0; the next message tries
    // again.
    QDir().mkpath(QFileInfo(s.filePath).absolutePath());
    int fd = safefmt::openAppend(s.path.constData(), 0644);
    struct stat st{};
    s.size = (fd >= 0 && ::fstat(fd, &st) == 0) ? qint64(st.st_size) : 0;
    g_fd.store(fd);
}

void closeFile()
{
    // Exchanged first so writeUnlocked no longer sees the descriptor when it is closed.
    int fd = g_fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

// log4j's rolling: drop the oldest backup, shift ".i" to ".i+1", the file becomes ".1", start anew.
void rollOver(State& s)
{
    // With maxBackupIndex 3: ".3" is deleted, ".2" becomes ".3", ".1" becomes ".2", the file
    // becomes ".1" and a new file opens. A missing backup just makes its rename fail. With 0 the
    // file is deleted.
    closeFile();
    if (s.maxBackupIndex > 0) {
        const QByteArray base = s.path + '.';
        ::unlink((base + QByteArray::number(s.maxBackupIndex)).constData());
        for (int i = s.maxBackupIndex - 1; i >= 1; --i)
            ::rename((base + QByteArray::number(i)).constData(), (base + QByteArray::number(i + 1)).constData());
        ::rename(s.path.constData(), (base + '1').constData());
    } else {
        ::unlink(s.path.constData());
    }
    openFile(s);
}

QString threadName()
{
    QThread* thread = QThread::currentThread();
    const QString name = thread ? thread->objectName() : QString();
    if (!name.isEmpty())
        return name;
    // An unnamed thread is shown by its QThread pointer in hex, zero-padded to 16 digits on
    // 64-bit.
    return QStringLiteral("0x%1").arg(quintptr(thread), QT_POINTER_SIZE * 2, 16, QLatin1Char('0'));
}

void remember(const QByteArray& name)
{
    // A name longer than 63 bytes is cut.
    safefmt::Buffer b(t_threadName, sizeof t_threadName);
    b.put(name.constData(), size_t(name.size()));
}

LogLevel levelOf(QtMsgType type)
{
    return logLevel(int(type));
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (t_inHandler) {
        // A message raised while writing one (e.g. by Qt's file code) must not deadlock.
        const QByteArray raw = message.toLocal8Bit() + '\n';
        safefmt::writeAll(2, raw.constData(), size_t(raw.size()));
        return;
    }
    t_inHandler = true;
    State& s = state();
    const LogLevel level = levelOf(type);
    // Refreshed on every message so the crash path shows the thread's current name.
    const QByteArray thread = threadName().toUtf8();
    remember(thread);

    QByteArray line;
    // Allows up to 3 UTF-8 bytes per UTF-16 unit of the message.
    line.reserve(160 + message.size() * 3);
    line += '[';
    const QDateTime now = QDateTime::currentDateTime();
    g_utcOffset.store(now.offsetFromUtc());  // keeps the crash path's clock right across DST changes
    line += now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toUtf8();
    line += "][v";
    line += s.version;
    line += "][";
    line += logLevelName(level);
    line += "][";
    line += thread;
    line += ']';
    line += context.file ? context.file : "";
    line += ':';
    line += QByteArray::number(context.line);
    line += " - ";
    line += context.function ? context.function : "";
    line += ' ';
    line += message.toUtf8();
    line += '\n';

    // Copied under the lock and called after it is released and t_inHandler is cleared, so the
    // callback may log.
    Logger::FatalHandler onFatal;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // While inactive the line is formatted but dropped.
        if (g_active.load()) {
            if (level >= g_threshold.load()) {
                if (g_fd.load() < 0)
                    openFile(s);
                const int fd = g_fd.load();
                // Only successful writes count, and the roll happens after the write, so a file
                // can end slightly above maxFileSize.
                if (fd >= 0 && safefmt::writeAll(fd, line.constData(), size_t(line.size()))) {
                    s.size += line.size();
                    if (s.size > s.maxFileSize)
                        rollOver(s);
                }
            }
            if (g_console.load())
                safefmt::writeAll(1, line.constData(), size_t(line.size()));
        }
        if (type == QtFatalMsg)
            onFatal = s.onFatal;
    }
    t_inHandler = false;
    if (onFatal)
        onFatal(message);
}

}  // namespace

LogLevel logLevel(int qtMsgType)
{
    switch (qtMsgType) {
    case QtDebugMsg: return LogDebug;
    case QtWarningMsg: return LogWarn;
    case QtCriticalMsg: return LogError;
    case QtFatalMsg: return LogFatal;
    // QtInfoMsg (4) and unknown types land here.
    default: return LogInfo;
    }
}

const char* logLevelName(LogLevel level)
{
    switch (level) {
    case LogDebug: return "DEBUG";
    case LogInfo: return "INFO";
    case LogWarn: return "WARN";
    case LogError: return "ERROR";
    case LogFatal: return "FATAL";
    }
    // Values outside the enum.
    return "INFO";
}

QString runningTime(qint32 seconds)
{
    if (seconds < 0)
        return QStringLiteral("oo");
    // 90061 s gives days 1, hours 1, minutes 1, seconds 1, i.e. "1d-01:01:01"; 3725 s gives
    // "01:02:05".
    const qint32 days = seconds / 86400;
    const qint32 hours = seconds % 86400 / 3600;
    const qint32 minutes = seconds % 3600 / 60;
    const qint32 secs = seconds % 60;
    const QLatin1Char zero('0');
    if (days > 0)
        return QStringLiteral("%1d-%2:%3:%4").arg(days).arg(hours, 2, 10, zero).arg(minutes, 2, 10, zero)
            .arg(secs, 2, 10, zero);
    return QStringLiteral("%1:%2:%3").arg(hours, 2, 10, zero).arg(minutes, 2, 10, zero).arg(secs, 2, 10, zero);
}

Logger::Logger(const Config& cfg)
    : config(cfg)
{
    State& s = state();
    const QString name = QCoreApplication::applicationName();
    const QString path = QDir(config.dir).absoluteFilePath(QStringLiteral("%1%2.log").arg(name, config.suffix));

    // The constructing thread is named "MainThread", both in Qt and for the crash path.
    QThread::currentThread()->setObjectName(QStringLiteral("MainThread"));
    remember(QByteArrayLiteral("MainThread"));
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Closes any file left by an earlier logger before switching path.
        closeFile();
        s.filePath = path;
        s.path = QFile::encodeName(path);
        s.version = QCoreApplication::applicationVersion().toUtf8();
        safefmt::Buffer v(g_version, sizeof g_version);
        v.put(s.version.constData(), size_t(s.version.size()));
        // A size of 0 or less falls back to 10 MiB; a negative backup count becomes 0.
        s.maxFileSize = config.maxFileSize > 0 ? config.maxFileSize : 10 * 1024 * 1024;
        s.maxBackupIndex = qMax(0, config.maxBackupIndex);
        g_threshold.store(logLevel(config.level));
        g_console.store(config.console);
        g_utcOffset.store(QDateTime::currentDateTime().offsetFromUtc());
        openFile(s);
        // Set last, so a message seen as active always finds the path, limits and file in place.
        g_active.store(true);
    }
    // Installed only after the state is ready; the banner below already goes through it.
    s.previous = qInstallMessageHandler(messageHandler);

    // The program's own file dates the build (there is no ".exe" here).
    const QString buildDate = QCoreApplication::instance()
        ? QFileInfo(QCoreApplication::applicationFilePath()).lastModified().toString(QStringLiteral("yyyy.MM.dd"))
        : QString();
    qInfo("\n    +-----------------------+\n       %s\n       Version %s\n       Build at %s\n"
          "    +-----------------------+",
          name.toLocal8Bit().constData(), QCoreApplication::applicationVersion().toLocal8Bit().constData(),
          buildDate.toLocal8Bit().constData());
    // Taken after the banner; the destructor measures the running time from here.
    startSecs = QDateTime::currentSecsSinceEpoch();
}

Logger::~Logger()
{
    const qint32 secs = qint32(QDateTime::currentSecsSinceEpoch() - startSecs);
    // Written through this logger's own handler before that handler is removed.
    qInfo() << "Exit. Process running time:" << runningTime(secs) << "\n\n";

    State& s = state();
    qInstallMessageHandler(s.previous);
    std::lock_guard<std::mutex> lock(s.mutex);
    g_active.store(false);
    g_console.store(false);
    closeFile();
    s.previous = nullptr;
    s.filePath.clear();
}

// Locked because messageHandler copies onFatal under the same mutex.
void Logger::setOnFatal(FatalHandler handler)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.onFatal = std::move(handler);
}

QString Logger::filePath()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return g_active.load() ? s.filePath : QString();
}

long Logger::utcOffset(long fallback) noexcept
{
    return g_active.load() ? g_utcOffset.load() : fallback;
}

void Logger::writeUnlocked(QtMsgType type, const char* file, int line, const char* function,
                           const char* message) noexcept
{
    char text[8192];
    // With 8191 bytes of capacity, at most 8190 bytes of text remain, so the '\n' at index length
    // always fits.
    safefmt::Buffer b(text, sizeof text - 1);  // keeps room for the line end even when cut
    const safefmt::CivilTime t = safefmt::civilNow(g_utcOffset.load());
    const LogLevel level = logLevel(int(type));
    b.put('[').num(uint64_t(t.year), 4).put('-').num(uint64_t(t.month), 2).put('-').num(uint64_t(t.day), 2);
    b.put(' ').num(uint64_t(t.hour), 2).put(':').num(uint64_t(t.minute), 2).put(':').num(uint64_t(t.second), 2);
    b.put('.').num(uint64_t(t.millisecond), 3).put("][v").put(g_version).put("][").put(logLevelName(level));
    b.put("][");
    if (t_threadName[0])
        b.put(t_threadName);
    else
        b.put("0x").hex(uint64_t(pthread_self()), QT_POINTER_SIZE * 2);
    b.put(']').put(file ? file : "").put(':').snum(line).put(" - ").put(function ? function : "").put(' ');
    b.put(message ? message : "");
    // The newline replaces the terminating zero; from here on the text is written by length only.
    text[b.length++] = '\n';

    if (!g_active.load()) {
        safefmt::writeAll(2, text, b.length);
        return;
    }
    const int fd = g_fd.load();
    // The threshold filters the file only; the console gets every line.
    if (fd >= 0 && level >= g_threshold.load())
        safefmt::writeAll(fd, text, b.length);
    if (g_console.load())
        safefmt::writeAll(1, text, b.length);
}
