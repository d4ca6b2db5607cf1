// What the end-to-end tests and the batch benchmark share: a private copy of the program folder,
// the labelled photos, and the processes that run from that copy.
#pragma once

#include "TestData.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

#include <signal.h>
#include <sys/types.h>

namespace e2e {

// Copies the programs and kits of bin into dest and links its model folder, so that every run has
// a kolv.ini of its own. Returns an error text, empty on success.
inline QString copyBin(const QString &bin, const QString &dest)
{
    const QDir src(bin);
    if (!QDir().mkpath(dest))
        return "cannot make " + dest;
    QStringList want = {"kolv", "grell", "opencvtest"};
    want += src.entryList({"*.so", "*.so.*"}, QDir::Files);
    for (const QString &f : want) {
        if (!src.exists(f))
            return f + " not built in " + bin;
        QFile::remove(dest + "/" + f);
        if (!QFile::copy(src.filePath(f), dest + "/" + f))
            return "cannot copy " + f;
        QFile::setPermissions(dest + "/" + f, QFile::permissions(src.filePath(f)));
    }
    if (!QFileInfo::exists(dest + "/model") && !QFile::link(src.filePath("model"), dest + "/model"))
        return "cannot link the model folder";
    return QString();
}

// Ids of the running processes whose program file is exe.
inline QList<pid_t> processesOf(const QString &exe)
{
    QList<pid_t> out;
    const QString want = QFileInfo(exe).canonicalFilePath();
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number)
            continue;
        const QString target = QFileInfo("/proc/" + entry + "/exe").symLinkTarget();
        if (!target.isEmpty() && target == want)
            out << pid;
    }
    return out;
}

// The workers among them: not the photo decoder's host and its children, which run the worker's
// program too.
inline QList<pid_t> workersOf(const QString &exe)
{
    QList<pid_t> out;
    for (pid_t pid : processesOf(exe)) {
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (cmdline.open(QIODevice::ReadOnly) && !cmdline.readAll().split('\0').contains("--decode-host"))
            out << pid;
    }
    return out;
}

// A value in kB from /proc/<pid>/status ("VmHWM", "VmRSS"); -1 when unknown.
inline long statusKb(pid_t pid, const char *field)
{
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = QByteArray(field) + ':';
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Ends what still runs from our own copy of the programs (started by us, directly or through the console).
inline void killCopies(const QString &dir)
{
    for (const char *name : {"kolv", "grell"}) {
        for (pid_t pid : processesOf(dir + "/" + name))
            ::kill(pid, SIGKILL);
    }
}

// The labelled photos.
using kolvtest::Photo;
using kolvtest::manifest;

} // namespace e2e
