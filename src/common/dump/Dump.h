#pragma once

#include <QString>

#include <csignal>

// Crash dumps on Linux: a handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT writes a text
// post-mortem "%1/%2-%3.dmp" (dump folder, application name, local time "yyyyMMdd-HHmmss"; always a
// new file: a name that is taken gets "-1", "-2", ... before ".dmp") with the signal, fault address,
// a backtrace and the memory map, logs "Crash!!! file:" with its path, starts the after-crash
// command and ends the process with the signal's default action. Under a debugger
// (non-zero TracerPid) it writes nothing and leaves the signal to the debugger.
// Call init once in main after the Logger is set up, before other threads start.
class Dump
{
public:
    // Stores both texts, prepares every buffer the handler needs and installs the handler.
    // A dump path that cannot fit its buffer is refused here (logged) and at the crash.
    static void init(const QString& dumpDir, const QString& afterCommand);

    // The signal handler (installed with SA_SIGINFO).
    static void exceptionFilter(int signo, siginfo_t* info, void* context);

    // Writes the dump file for the signal; 1 when the file was created, -1 when it could not be
    // (no buffers prepared, path too long, folder or file not creatable). Async-signal-safe.
    static int generateMiniDump(int signo, siginfo_t* info, void* context);

    // Starts afterCommand detached when it is not empty (fork/exec). Async-signal-safe.
    static void after();

    // True when /proc/self/status names a tracer. Async-signal-safe.
    static bool underDebugger();

    // Longest dump path in bytes, terminating zero included.
    static constexpr int PathBufferSize = 4096;

    static QString dumpDir;
    static QString afterCommand;
};
