/*
 * Installs a handler for five fatal signals that writes a plain-text crash report into a new file
 * in the dump folder, logs the file's path, launches a prepared command and lets the signal end
 * the process. init does everything that allocates in advance. It copies the folder, application
 * name and version into fixed arrays, resolves and splits the command into g_argv, warms up
 * backtrace, sets an alternate stack, and then installs exceptionFilter. exceptionFilter lets only
 * the first crashing thread through via g_crashTid. Unless a tracer is attached, it calls
 * generateMiniDump and after, then endWith. The handler reads only the globals that init filled.
 */
#include "common/dump/Dump.h"

#include "common/log/Logger.h"
#include "common/log/SafeFormat.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <atomic>

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

// Passed to execve so the after-crash command inherits the process environment.
extern char** environ;

QString Dump::dumpDir;
QString Dump::afterCommand;

namespace {

// Everything the handler reads is prepared here by init; the handler itself never allocates.
const int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// g_argv holds at most this many arguments plus the terminating null; init refuses a longer
// command.
const int kMaxArgs = 64;
const size_t kAltStackSize = 256 * 1024;
// Names tried for one dump before it is given up: the plain one, then "-1" to this.
const int kMaxNameTries = 99;

// False while init rewrites the buffers; generateMiniDump and after do nothing until it is true.
std::atomic<bool> g_ready{false};
bool g_dirOk = false;
char g_dir[Dump::PathBufferSize];
char g_app[256];
char g_version[128];
// Local offset taken at init; generateMiniDump uses it only when Logger::utcOffset has no running
// logger to ask.
long g_utcOffset = 0;
// Arguments stored back to back, each zero-terminated; every g_argv entry points into this array.
char g_cmdStore[8192];
char* g_argv[kMaxArgs + 1];
char g_cmdLog[1024];
alignas(16) char g_altStack[kAltStackSize];
// Kernel thread id of the first thread that entered the handler; 0 means none yet.
std::atomic<long> g_crashTid{0};

const char* signalName(int signo)
{
    switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// Sender codes are tested first because they apply to any signal; fault codes share numbers across
// signals, hence the signo checks. Other codes give an empty name, so the report shows only the
// number.
const char* codeName(int signo, int code)
{
    switch (code) {
    case SI_USER: return "SI_USER";
    case SI_TKILL: return "SI_TKILL";
    case SI_QUEUE: return "SI_QUEUE";
    default: break;
    }
    if (signo == SIGSEGV && code == SEGV_MAPERR) return "SEGV_MAPERR";
    if (signo == SIGSEGV && code == SEGV_ACCERR) return "SEGV_ACCERR";
    if (signo == SIGBUS && code == BUS_ADRALN) return "BUS_ADRALN";
    if (signo == SIGBUS && code == BUS_ADRERR) return "BUS_ADRERR";
    if (signo == SIGFPE && code == FPE_INTDIV) return "FPE_INTDIV";
    if (signo == SIGILL && code == ILL_ILLOPC) return "ILL_ILLOPC";
    return "";
}

// False when src was cut; the copy is still zero-terminated when size is not zero.
bool copyInto(char* dst, size_t size, const QByteArray& src)
{
    safefmt::Buffer b(dst, size);
    b.put(src.constData(), size_t(src.size()));
    return !b.overflow;
}

// Creates the folder and its missing parents with plain system calls.
bool makeDirs(const char* dir)
{
    char path[Dump::PathBufferSize];
    safefmt::Buffer b(path, sizeof path);
    b.put(dir);
    if (b.overflow || !b.length)
        return false;
    // Starts at 1 so a leading '/' is not taken as an empty name, and runs up to the terminating
    // zero. Each '/' briefly ends the string to create that prefix, e.g. "/var/dumps" makes "/var"
    // then "/var/dumps"; EEXIST lets existing parents pass.
    for (size_t i = 1; i <= b.length; ++i) {
        if (path[i] == '/' || path[i] == '\0') {
            const char keep = path[i];
            path[i] = '\0';
            if (::mkdir(path, 0700) != 0 && errno != EEXIST)
                return false;
            path[i] = keep;
        }
    }
    // mkdir also reports EEXIST for a file of that name, so the last part must be checked to be a
    // folder.
    struct stat st{};
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Empties the buffer after writing so one fixed array serves every section of the report.
void put(int fd, safefmt::Buffer& b)
{
    safefmt::writeAll(fd, b.data, b.length);
    b.length = 0;
    b.data[0] = '\0';
}

// A file that cannot be opened is skipped; reads stop at end of file or on any error but EINTR.
void copyFile(int fd, const char* path)
{
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        safefmt::writeAll(fd, chunk, size_t(n));
    }
    ::close(in);
}

// Ends the process by the signal's default action (core or terminate), as if no handler existed.
void endWith(int signo)
{
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(signo, &sa, nullptr);
    ::raise(signo);  // delivered when the handler returns and the signal is unblocked
}

}  // namespace

void Dump::init(const QString& dir, const QString& command)
{
    dumpDir = dir;
    afterCommand = command;
    // Cleared first, so a crash while the buffers are being rewritten writes no dump from half-set
    // data.
    g_ready.store(false);

    QString cleanDir = dir;
    // Trailing slashes go so the name joins with a single '/', e.g. "/tmp/d//" becomes "/tmp/d"; a
    // lone "/" is kept.
    while (cleanDir.size() > 1 && cleanDir.endsWith(QLatin1Char('/')))
        cleanDir.chop(1);
    const QByteArray dirBytes = QFile::encodeName(cleanDir);
    const QByteArray app = QFile::encodeName(QCoreApplication::applicationName());
    // Room for "/<app>-yyyyMMdd-HHmmss.dmp" and the terminating zero.
    g_dirOk = !dirBytes.isEmpty() && dirBytes.size() + 1 + app.size() + 20 + 1 <= PathBufferSize
        && copyInto(g_dir, sizeof g_dir, dirBytes) && copyInto(g_app, sizeof g_app, app);
    if (!g_dirOk)
        qWarning() << "Dump path too long or empty, no dump will be written:" << dir;
    copyInto(g_version, sizeof g_version, QCoreApplication::applicationVersion().toUtf8());
    g_utcOffset = QDateTime::currentDateTime().offsetFromUtc();

    // The after-crash command, resolved and split now so the handler only calls execve.
    g_argv[0] = nullptr;
    g_cmdLog[0] = '\0';
    // An empty command yields no arguments, leaving g_argv[0] null so after does nothing.
    const QStringList args = QProcess::splitCommand(command);
    if (!args.isEmpty()) {
        QString program = args.first();
        // A bare name is looked up in PATH now; findExecutable returns an empty string when
        // nothing is found, which makes fits false.
        if (!program.contains(QLatin1Char('/')))
            program = QStandardPaths::findExecutable(program);
        else
            program = QFileInfo(program).absoluteFilePath();
        safefmt::Buffer store(g_cmdStore, sizeof g_cmdStore);
        bool fits = !program.isEmpty() && args.size() <= kMaxArgs;
        for (int i = 0; fits && i < args.size(); ++i) {
            const QByteArray arg = QFile::encodeName(i == 0 ? program : args.at(i));
            g_argv[i] = store.data + store.length;
            store.put(arg.constData(), size_t(arg.size())).put('\0');
            fits = !store.overflow;
        }
        if (fits) {
            // args.size() is at most kMaxArgs here, so the terminating null stays inside g_argv.
            g_argv[args.size()] = nullptr;
            QString text;
            // QDebug quotes the string; trimmed drops the spacing QDebug adds.
            QDebug(&text) << command;
            copyInto(g_cmdLog, sizeof g_cmdLog, text.trimmed().toUtf8());
        } else {
            // Cleared so a partly stored argument list is never executed.
            g_argv[0] = nullptr;
            qWarning() << "After-crash command not usable:" << command;
        }
    }

    // backtrace() loads its unwinder on first use, which allocates: do that now, not in the handler.
    void* frames[4];
    backtrace(frames, 4);

    stack_t ss{};
    ss.ss_sp = g_altStack;
    ss.ss_size = kAltStackSize;
    ::sigaltstack(&ss, nullptr);  // lets a stack overflow of the main thread still be reported

    struct sigaction sa{};
    sa.sa_sigaction = &Dump::exceptionFilter;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // While the handler runs, all five signals are blocked on that thread.
    sigemptyset(&sa.sa_mask);
    for (int signo : kSignals)
        sigaddset(&sa.sa_mask, signo);
    // Reset and ready before the handler goes in, so the first signal finds the prepared state.
    g_crashTid.store(0);
    g_ready.store(true);
    for (int signo : kSignals)
        ::sigaction(signo, &sa, nullptr);
}

void Dump::exceptionFilter(int signo, siginfo_t* info, void* context)
{
    const long self = long(::syscall(SYS_gettid));
    long expected = 0;
    if (!g_crashTid.compare_exchange_strong(expected, self)) {
        // Another thread is writing its dump and will end the process; a fault inside the handler ends it now.
        if (expected != self) {
            // Waits 300 times 100 ms, i.e. 30 s, so the first thread can finish its report and end
            // the process before this one does.
            for (int i = 0; i < 300; ++i) {
                timespec ts{0, 100 * 1000 * 1000};
                ::nanosleep(&ts, nullptr);
            }
        }
        endWith(signo);
        return;
    }
    // Under a tracer nothing is written and endWith hands the signal to the debugger.
    if (!underDebugger()) {
        generateMiniDump(signo, info, context);
        after();
    }
    endWith(signo);
}

int Dump::generateMiniDump(int signo, siginfo_t* info, void* context)
{
    if (!g_ready.load() || !g_dirOk)
        return -1;
    // Takes the running logger's offset so the file name matches the log's clock; otherwise the
    // one taken at init.
    const safefmt::CivilTime t = safefmt::civilNow(Logger::utcOffset(g_utcOffset));
    // The folder is only created now, at the time of the crash.
    if (!makeDirs(g_dir))
        return -1;
    // Always a new file: a name taken already (an earlier dump, a planted link) gets "-1", "-2", ...
    char path[PathBufferSize];
    int fd = -1;
    // Tries n = 0 to 99: n = 0 gives "app-yyyyMMdd-HHmmss.dmp" and n = 3 gives
    // "app-yyyyMMdd-HHmmss-3.dmp". After 100 taken names it returns -1.
    for (int n = 0; fd < 0 && n <= kMaxNameTries; ++n) {
        safefmt::Buffer p(path, sizeof path);
        p.put(g_dir).put('/').put(g_app).put('-');
        p.num(uint64_t(t.year), 4).num(uint64_t(t.month), 2).num(uint64_t(t.day), 2).put('-');
        p.num(uint64_t(t.hour), 2).num(uint64_t(t.minute), 2).num(uint64_t(t.second), 2);
        if (n > 0)
            p.put('-').num(uint64_t(n));
        p.put(".dmp");
        if (p.overflow)
            return -1;  // never a cut path
        // EEXIST moves on to the next name; any other error ends the attempt.
        fd = safefmt::createNew(path, 0600);
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    if (fd < 0)
        return -1;

    // The header fits in 1024 bytes; anything longer is cut.
    char text[1024];
    safefmt::Buffer b(text, sizeof text);
    b.put("Crash report\nProgram: ").put(g_app).put("\nVersion: ").put(g_version);
    b.put("\nTime: ").num(uint64_t(t.year), 4).put('-').num(uint64_t(t.month), 2).put('-').num(uint64_t(t.day), 2);
    b.put(' ').num(uint64_t(t.hour), 2).put(':').num(uint64_t(t.minute), 2).put(':').num(uint64_t(t.second), 2);
    b.put('.').num(uint64_t(t.millisecond), 3);
    b.put("\nProcess: ").num(uint64_t(::getpid())).put(" thread ").num(uint64_t(::syscall(SYS_gettid)));
    b.put("\nSignal: ").snum(signo).put(" (").put(signalName(signo)).put(')');
    if (info) {
        b.put("\nCode: ").snum(info->si_code).put(' ').put(codeName(signo, info->si_code));
        // Signals sent by a process carry the sender's pid; fault signals carry the faulting
        // address instead.
        if (info->si_code == SI_USER || info->si_code == SI_TKILL || info->si_code == SI_QUEUE)
            b.put("\nSent by pid: ").snum(info->si_pid);
        else
            b.put("\nFault address: 0x").hex(uint64_t(uintptr_t(info->si_addr)), QT_POINTER_SIZE * 2);
    }
    if (context) {
        const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
        // Registers come from the interrupted context, so they show the point of the fault rather
        // than the handler.
        b.put("\nInstruction pointer: 0x").hex(uint64_t(uc->uc_mcontext.gregs[REG_RIP]), 16);
        b.put("\nStack pointer: 0x").hex(uint64_t(uc->uc_mcontext.gregs[REG_RSP]), 16);
#elif defined(__aarch64__)
        b.put("\nInstruction pointer: 0x").hex(uint64_t(uc->uc_mcontext.pc), 16);
        b.put("\nStack pointer: 0x").hex(uint64_t(uc->uc_mcontext.sp), 16);
#else
        (void)uc;
#endif
    }
    b.put("\n\nBacktrace:\n");
    // Flushed first because backtrace_symbols_fd writes straight to fd.
    put(fd, b);
    void* frames[128];
    // The frames include the handler's own frames above the faulting one.
    const int depth = backtrace(frames, 128);
    backtrace_symbols_fd(frames, depth, fd);
    b.put("\nMemory map:\n");
    put(fd, b);
    // The memory map lets the backtrace addresses be matched to the loaded files.
    copyFile(fd, "/proc/self/maps");
    ::close(fd);

    char message[PathBufferSize + 32];
    safefmt::Buffer m(message, sizeof message);
    m.put("Crash!!! file: \"").put(path).put('"');
    // Logger's mutex may be held by the crashed thread, so the unlocked writer is used.
    Logger::writeUnlocked(QtCriticalMsg, __FILE__, __LINE__, Q_FUNC_INFO, message);
    return 1;
}

void Dump::after()
{
    if (!g_ready.load() || !g_argv[0])
        return;
    // The command is logged before the fork so the line lands in the log even if the exec fails.
    Logger::writeUnlocked(QtDebugMsg, __FILE__, __LINE__, Q_FUNC_INFO, g_cmdLog);
    // _Fork skips fork handlers. The parent does not wait for the child and goes on to end the
    // process.
    const pid_t pid = _Fork();
    if (pid == 0) {
        // The handler's blocked signals would otherwise carry over into the command.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        ::execve(g_argv[0], g_argv, environ);
        ::_exit(127);
    }
}

bool Dump::underDebugger()
{
    // Any read failure counts as no debugger.
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char text[8192];
    size_t length = 0;
    for (;;) {
        // Reads at most 8191 bytes so a terminating zero always fits.
        ssize_t n = ::read(fd, text + length, sizeof text - 1 - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        length += size_t(n);
        if (length == sizeof text - 1)
            break;
    }
    ::close(fd);
    text[length] = '\0';
    // For "TracerPid:\t1234", the whitespace is skipped and 1234 is parsed, giving true;
    // "TracerPid:\t0" or no such key gives false.
    const char key[] = "TracerPid:";
    const char* at = strstr(text, key);
    if (!at)
        return false;
    at += sizeof key - 1;
    while (*at == ' ' || *at == '\t')
        ++at;
    long pid = 0;
    while (*at >= '0' && *at <= '9')
        pid = pid * 10 + (*at++ - '0');
    return pid != 0;
}
