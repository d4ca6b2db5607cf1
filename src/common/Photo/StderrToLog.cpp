/*
 * While one object lives, standard error (descriptor 2) points at an anonymous memory file, and
 * its destructor puts the saved descriptor back and logs what was caught. A process-wide mutex is
 * locked in the constructor and unlocked in the destructor, so captures never overlap and each
 * object must end on the thread that made it.
 */
#include "common/Photo/StderrToLog.h"

#include "common/protocol/LogText.h"

#include <QByteArray>
#include <QDebug>
#include <QList>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace FW {

namespace {

// Standard error is one per process: one capture at a time.
std::mutex &captureLock()
{
    static std::mutex lock;
    return lock;
}

// Enough for every warning one decode prints; more is not read back.
constexpr qint64 kMaxCaught = 64 * 1024;
constexpr int kMaxLines = 20;

} // namespace

void logCaught(int fd)
{
    QByteArray text(int(kMaxCaught), Qt::Uninitialized);
    qint64 got = 0;
    while (got < kMaxCaught) {
        // pread reads from offset 0 upward, because the file position stands wherever the last
        // write left it.
        const ssize_t n = ::pread(fd, text.data() + got, size_t(kMaxCaught - got), off_t(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    text.truncate(int(got));
    const QList<QByteArray> lines = text.split('\n');
    int logged = 0;
    for (const QByteArray &line : lines) {
        if (line.trimmed().isEmpty())
            continue;
        // Blank lines are not counted, so the 21st non-blank line ends the loop.
        if (++logged > kMaxLines)
            break;
        qWarning().noquote() << logText(QString::fromLocal8Bit(line.trimmed()));
    }
}

StderrToLog::StderrToLog()
{
    captureLock().lock();
    // Text that stdio buffered earlier goes to the real standard error, not into the capture.
    std::fflush(stderr);
    capture = ::memfd_create("stderr", MFD_CLOEXEC);
    if (capture < 0)
        return;
    saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (::dup2(capture, STDERR_FILENO) < 0) {
        if (saved >= 0)
            ::close(saved);
        saved = -1;
        ::close(capture);
        capture = -1;
        return;
    }
    active = true;
}

StderrToLog::~StderrToLog()
{
    if (active) {
        std::fflush(stderr);
        if (saved >= 0) {
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
        } else {
            ::close(STDERR_FILENO);
        }
        // The caught text is logged only after standard error is restored, so these warnings are
        // not caught again.
        logCaught(capture);
        ::close(capture);
    } else if (capture >= 0) {
        ::close(capture);
    }
    captureLock().unlock();
}

} // namespace FW
