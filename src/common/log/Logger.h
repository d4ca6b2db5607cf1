#pragma once

#include <QString>
#include <QtGlobal>

#include <functional>

// log4qt's level values, so thresholds compare the same way.
enum LogLevel : int {
    LogDebug = 96,
    LogInfo = 128,
    LogWarn = 150,
    LogError = 182,
    LogFatal = 214,
};

// Qt message type (0 debug, 1 warning, 2 critical, 3 fatal, 4 info) to its log level; unknown types log as info.
LogLevel logLevel(int qtMsgType);
// The level's name as the %p conversion writes it ("DEBUG", "INFO", ...).
const char* logLevelName(LogLevel level);
// A running time as "h:mm:ss" ("%1d-%2:%3:%4" from one day on); negative seconds give "oo".
QString runningTime(qint32 seconds);

// Routes Qt's message functions into the common log format:
// "[%d{yyyy-MM-dd hh:mm:ss.zzz}][v%1][%p][%t]%l %m%n", a rolling UTF-8 file and, when asked, standard output.
// Create one in main once the log folder is known; its destructor writes the exit line and restores the
// previous message handler.
class Logger
{
public:
    struct Config
    {
        QString dir;          // log folder, created when the file is first opened
        QString suffix;       // appended to the application name in "%1%2.log"
        int level = 0;        // Qt message type used as the file's threshold (see logLevel)
        bool console = true;  // also write to standard output
        // Rolling limits; the defaults are the log's own ("10MB", 10 backups). Tests make them small.
        qint64 maxFileSize = 10 * 1024 * 1024;
        int maxBackupIndex = 10;
    };

    using FatalHandler = std::function<void(const QString& message)>;

    explicit Logger(const Config& config);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Called with the message of every fatal message after it was written, before Qt aborts.
    static void setOnFatal(FatalHandler handler);

    // Absolute path of the log file of the running logger (empty when none runs).
    static QString filePath();

    // Writes one line in the log format straight to the log outputs, without locks or allocation,
    // for the crash handler. Falls back to standard error when no logger runs. Async-signal-safe
    // except for the local-time offset, which is taken when the logger starts.
    static void writeUnlocked(QtMsgType type, const char* file, int line, const char* function,
                              const char* message) noexcept;

    // Local time's offset from UTC in seconds as of the last message; `fallback` when no logger runs.
    // Async-signal-safe.
    static long utcOffset(long fallback) noexcept;

    qint64 startSecs = 0;
    Config config;
};
