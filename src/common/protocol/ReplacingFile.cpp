#include "common/protocol/ReplacingFile.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FW {

ReplacingFile::ReplacingFile(const QString &path) : m_path(path) {}

ReplacingFile::~ReplacingFile()
{
    discard();
}

bool ReplacingFile::open()
{
    discard();
    const QFileInfo target(m_path);
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Beside the path, so the rename stays within one file system; hidden and random, so that
        // nothing else takes it for an output.
        const QString tmp = QStringLiteral("%1/.%2.%3")
                                .arg(target.path(), target.fileName(),
                                     QString::number(QRandomGenerator::global()->generate64(), 36));
        // O_EXCL never opens what stands there, a link included; the mode is that of any new file.
        const int fd = ::open(QFile::encodeName(tmp).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) {
            m_fd = fd;
            m_tmp = tmp;
            return true;
        }
        if (errno != EEXIST)
            return false;
    }
    return false;
}

bool writeAll(int fd, const void *data, qint64 size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= n;
    }
    return true;
}

bool ReplacingFile::write(const char *data, qint64 size)
{
    return m_fd >= 0 && writeAll(m_fd, data, size);
}

bool ReplacingFile::commit()
{
    if (m_fd < 0)
        return false;
    // A file written over another keeps its permission bits (an operator's 0600 stays 0600); over
    // anything else, or nothing, it keeps those of a plain create.
    struct stat st;
    bool kept = true;
    if (::lstat(QFile::encodeName(m_path).constData(), &st) == 0 && S_ISREG(st.st_mode))
        kept = ::fchmod(m_fd, st.st_mode & 0777) == 0;
    const bool closed = ::close(m_fd) == 0;
    m_fd = -1;
    // rename replaces a link at the path by the file itself; it never writes through it.
    if (kept && closed
        && ::rename(QFile::encodeName(m_tmp).constData(), QFile::encodeName(m_path).constData()) == 0) {
        m_tmp.clear();
        return true;
    }
    discard();
    return false;
}

void ReplacingFile::discard()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tmp.isEmpty()) {
        ::unlink(QFile::encodeName(m_tmp).constData());
        m_tmp.clear();
    }
}

bool replaceFile(const QString &path, const char *data, qint64 size)
{
    ReplacingFile file(path);
    return file.open() && file.write(data, size) && file.commit();
}

bool replaceFile(const QString &path, const QByteArray &bytes)
{
    return replaceFile(path, bytes.constData(), bytes.size());
}

bool replaceFile(const QString &path, const std::vector<unsigned char> &bytes)
{
    return replaceFile(path, reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
}

} // namespace FW
