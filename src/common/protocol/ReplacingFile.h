// Every file the worker writes replaces whatever stands at its path. The content goes into a new
// file of its own in the same folder, which is renamed over the path once it is complete: a link at
// the path is replaced, never followed, and a failed write leaves the path as it was. A regular file
// replaced hands its permission bits on; otherwise the new file has those of a plain create.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace FW {

class ReplacingFile
{
public:
    explicit ReplacingFile(const QString &path);
    // Removes the temporary file unless it was committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;

    // Creates the temporary file: always a new file, never an existing one or a link's target.
    bool open();
    // Appends to the temporary file; false on a short or failed write.
    bool write(const char *data, qint64 size);
    // Renames the temporary file over the path; false (and the temporary file removed) on failure.
    bool commit();

    const QString &path() const { return m_path; }
    // The temporary file, for steps that rework the content in place before the commit; empty
    // before open.
    const QString &tmpPath() const { return m_tmp; }

private:
    void discard();

    QString m_path;
    QString m_tmp;
    int m_fd = -1;
};

// Writes all size bytes to fd, going on after interruptions and short writes; false on a failed write.
bool writeAll(int fd, const void *data, qint64 size);

// open, write and commit in one.
bool replaceFile(const QString &path, const char *data, qint64 size);
bool replaceFile(const QString &path, const QByteArray &bytes);
bool replaceFile(const QString &path, const std::vector<unsigned char> &bytes);

} // namespace FW
