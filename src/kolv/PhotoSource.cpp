#include "PhotoSource.h"

#include <QDir>
#include <QFile>

bool PhotoSource::load(const Input &in)
{
    type = in.type;
    dir = in.dir;
    listFile = in.listFile;
    index = -1;
    count = 0;
    files.clear();
    paths.clear();
    switch (type) {
    case Folder:
        return scanFolder();
    case ListFile:
        return readList();
    default:
        return false;
    }
}

bool PhotoSource::scanFolder()
{
    // A QDir of its own: the batch never changes the process's working folder.
    const QDir folder(dir);
    if (dir.isEmpty() || !folder.exists())
        return false;
    // Name filters match without regard to case; the name sort keeps case (C before a).
    files = folder.entryInfoList({QStringLiteral("*.png"), QStringLiteral("*.jpg"), QStringLiteral("*.jpeg")},
                                 QDir::Files, QDir::Name);
    count = files.size();
    return true;
}

bool PhotoSource::readList()
{
    if (dir.isEmpty() || !QDir(dir).exists())
        return false;
    QFile file(listFile);
    if (listFile.isEmpty() || !file.open(QIODevice::ReadOnly))
        return false;
    for (bool first = true;; first = false) {
        QByteArray raw = file.readLine();
        if (raw.isEmpty())
            break;
        // Windows editors save lists with a byte-order mark; it is no part of the first name.
        if (first && raw.startsWith("\xEF\xBB\xBF"))
            raw.remove(0, 3);
        const QString line = QString::fromUtf8(raw.trimmed());
        if (line.isEmpty())
            continue;
        // One multi-argument fill, so a percent sign in a value is never taken for a marker.
        paths.append(QStringLiteral("%1/%2/%3.jpg").arg(dir, line.mid(4, 4), line));
    }
    count = paths.size();
    return true;
}

bool PhotoSource::next()
{
    if (index < count)
        ++index;
    return index >= 0 && index < count;
}

void PhotoSource::setIndex(int n)
{
    index = qBound(-1, n - 1, count);
}

QString PhotoSource::current() const
{
    if (index < 0 || index >= count)
        return QString();
    if (type == Folder)
        return files.at(index).absoluteFilePath();
    return paths.at(index);
}
