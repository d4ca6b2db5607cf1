/*
 * Test helpers that set an entry's own modification time without following links, and write or
 * read a whole file, reporting failure as false or an empty array.
 */
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/stat.h>
#include <sys/time.h>

// Sets an entry's own modification time, not its target's (links included).
inline bool setOwnTime(const QString &path, const QDateTime &when)
{
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = when.toSecsSinceEpoch();
    tv[0].tv_usec = tv[1].tv_usec = 0;
    return ::lutimes(QFile::encodeName(path).constData(), tv) == 0;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // True only when the file opened and every byte went out; Truncate drops any longer earlier
    // content.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
