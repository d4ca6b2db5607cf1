/*
 * Reads identity and content of outside-named files through POSIX calls. fileId stats a path,
 * following links or not. readRegularFile opens once, checks type and size on the descriptor, and
 * reads until end of file. The descriptor is closed by Fd on every return path.
 */
#include "common/protocol/RegularFile.h"

#include <QFile>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FW {

namespace {

// Closes its descriptor when it leaves scope; -1 means nothing to close.
class Fd
{
public:
    explicit Fd(int fd) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    const int fd;
};

} // namespace

FileId fileId(const QString &path, bool follow)
{
    struct stat st;
    const QByteArray local = QFile::encodeName(path);
    FileId id;
    // An empty path is never passed to stat and gives an invalid id.
    if (!path.isEmpty() && (follow ? ::stat(local.constData(), &st) : ::lstat(local.constData(), &st)) == 0) {
        id.valid = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

RegularFile readRegularFile(const QString &path, qint64 maxBytes)
{
    RegularFile out;
    const QByteArray local = QFile::encodeName(path);
    // An empty path is not opened; it is reported as ENOENT with status left at OpenFailed.
    const Fd file(path.isEmpty() ? -1 : ::open(local.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd < 0) {
        out.error = path.isEmpty() ? ENOENT : errno;
        return out;
    }
    struct stat st;
    // A failing fstat is also reported as NotRegular, with error left at 0.
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.status = RegularFile::NotRegular;
        return out;
    }
    out.size = st.st_size;
    out.id.valid = true;
    out.id.dev = st.st_dev;
    out.id.ino = st.st_ino;
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (st.st_size > maxBytes) {
        out.status = RegularFile::TooLarge;
        return out;
    }
    QByteArray bytes(int(st.st_size), Qt::Uninitialized);
    qint64 got = 0;
    while (got < st.st_size) {
        const ssize_t n = ::read(file.fd, bytes.data() + got, size_t(st.st_size - got));
        // An interrupted read is simply retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            out.status = RegularFile::ReadFailed;
            out.error = errno;
            return out;
        }
        if (n == 0)
            break; // cut short while we read: what was there is the file
        got += n;
    }
    // Keeps only the bytes actually read when the file shrank during the read.
    bytes.truncate(int(got));
    out.bytes = bytes;
    out.status = RegularFile::Ok;
    return out;
}

} // namespace FW
