// Usage: kolv_dump_crasher <mode> <work folder> [after-crash command]
// Sets up the logger (folder "<work>/log", suffix "-1", console on) and crash dumps into
// "<work>/deep/er/dump", then crashes as the mode says.
#include "common/dump/Dump.h"
#include "common/log/Logger.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

#include <cstdio>
#include <cstdlib>

#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void crash(const QString& mode)
{
    if (mode == "abort") {
        abort();
    } else if (mode == "fpe") {
        volatile int zero = 0, seven = 7;  // 1 / x would be folded into a compare
        volatile int x = seven / zero;
        (void)x;
    } else if (mode == "thread") {
        QThread* t = QThread::create([] {
            qInfo("about to crash");
            volatile int* p = nullptr;
            *p = 1;
        });
        t->setObjectName("FkitThread");
        t->start();
        t->wait();
    } else {
        volatile int* p = nullptr;
        *p = 1;
    }
}

// The child asks to be traced and crashes; this process plays the debugger, passing every signal on,
// and reports how the child ended. Exit code 77: tracing is not permitted here.
int traced()
{
    const pid_t child = fork();
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(77);
        raise(SIGSTOP);
        printf("underDebugger=%d\n", int(Dump::underDebugger()));
        fflush(stdout);
        crash("segv");
        _exit(0);
    }
    int segvStops = 0;
    for (;;) {
        int status = 0;
        if (waitpid(child, &status, 0) < 0)
            return 2;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status)) {
            printf("tracee signal %d segv stops %d\n", WTERMSIG(status), segvStops);
            fflush(stdout);
            return 0;
        }
        if (WIFSTOPPED(status)) {
            const int sig = WSTOPSIG(status);
            segvStops += sig == SIGSEGV;
            ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(long(sig == SIGSTOP ? 0 : sig)));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationVersion("1.2.2-220331140230");
    if (argc < 3)
        return 2;
    rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);

    const QString mode = QString::fromLocal8Bit(argv[1]);
    const QString work = QString::fromLocal8Bit(argv[2]);
    Logger logger(Logger::Config{work + "/log", "-1", 0, true});
    const QString dumpDir = mode == "longpath" ? work + "/" + QString(5000, QLatin1Char('x')) : work + "/deep/er/dump";
    Dump::init(dumpDir, argc > 3 ? QString::fromLocal8Bit(argv[3]) : QString());
    if (mode == "traced")
        return traced();
    crash(mode);
    return 0;
}
