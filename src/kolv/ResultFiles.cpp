/*
 * Files each reviewed photo into Success or Failure under the output folder and keeps two maps,
 * photo to file and file to photo, matched to the append-only record so that a reopened task knows
 * whose each file is. open rebuilds the maps from the record; file drops the photo's earlier
 * result, picks a free name, moves or copies the result, then notes and appends it.
 */
#include "ResultFiles.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QUrl>

namespace {

// Each line names a photo and its file, percent-encoded so that no name can break a line.
QByteArray recordLine(const QString &photo, const QString &file)
{
    return QUrl::toPercentEncoding(photo) + ' ' + QUrl::toPercentEncoding(file) + '\n';
}

} // namespace

bool sameFile(const QString &a, const QString &b)
{
    const QString ca = QFileInfo(a).canonicalFilePath();
    return !ca.isEmpty() && ca == QFileInfo(b).canonicalFilePath();
}

void ResultFiles::open(const QString &dir)
{
    outDir = dir;
    fileOf.clear();
    photoOf.clear();
    QFile record(outDir + QLatin1Char('/') + QLatin1String(kRecord));
    if (!record.open(QIODevice::ReadOnly))
        return;
    // Later lines are later filings: they win.
    while (!record.atEnd()) {
        const QList<QByteArray> parts = record.readLine().trimmed().split(' ');
        if (parts.size() == 2)
            note(QUrl::fromPercentEncoding(parts.at(0)), QUrl::fromPercentEncoding(parts.at(1)));
    }
}

void ResultFiles::note(const QString &photo, const QString &file)
{
    const QString earlier = fileOf.value(photo);
    // The reverse entry of the photo's old file is dropped only while it still points back at this
    // photo, and a file taken over from another photo unlinks that photo, so both maps stay
    // one-to-one.
    if (!earlier.isEmpty() && photoOf.value(earlier) == photo)
        photoOf.remove(earlier);
    const QString before = photoOf.value(file);
    if (!before.isEmpty() && before != photo)
        fileOf.remove(before);
    fileOf.insert(photo, file);
    photoOf.insert(file, photo);
}

bool ResultFiles::taken(const QString &file) const
{
    const QString path = outDir + QLatin1Char('/') + file;
    // A name is taken when the record gives it to a photo or anything sits at that path, including
    // a dangling symlink, which exists() reports as missing.
    return photoOf.contains(file) || QFileInfo::exists(path) || QFileInfo(path).isSymLink();
}

QString ResultFiles::file(bool ok, const QString &src, const QString &res)
{
    const QString photo = QFileInfo(src).fileName();

    // The photo's own earlier result goes first, so its name is free again; never the photo itself.
    const QString earlier = fileOf.value(photo);
    if (!earlier.isEmpty()) {
        const QString path = outDir + QLatin1Char('/') + earlier;
        if (!sameFile(path, src) && !sameFile(path, res) && QFileInfo(path).isFile()
            && !QFile::remove(path))
            qWarning() << "remove earlier result failed" << path;
        photoOf.remove(earlier);
        fileOf.remove(photo);
    }

    const QString folder = ok ? QStringLiteral("Success") : QStringLiteral("Failure");
    const QString base = QFileInfo(src).baseName();
    const QString suffix = QFileInfo(res).suffix();
    QString file = QStringLiteral("%1/%2.%3").arg(folder, base, suffix);
    // Example: base IMG1 with suffix jpg tries Success/IMG1.jpg, then Success/IMG1_1.jpg, then
    // Success/IMG1_2.jpg, until a name is free.
    for (int n = 1; taken(file); ++n)
        file = QStringLiteral("%1/%2_%3.%4").arg(folder, base, QString::number(n), suffix);
    const QString target = outDir + QLatin1Char('/') + file;

    // Never move the operator's own photo away: a result that names the source is copied.
    const bool filed = (ok && !sameFile(res, src)) ? QFile::rename(res, target) : QFile::copy(ok ? res : src, target);
    // After a failed move or copy the maps and the record get no new entry, so the photo is left
    // with no result noted.
    if (!filed) {
        qWarning() << "file result failed" << (ok ? res : src) << target;
        return target;
    }
    note(photo, file);
    QFile record(outDir + QLatin1Char('/') + QLatin1String(kRecord));
    if (!record.open(QIODevice::Append) || record.write(recordLine(photo, file)) < 0)
        qWarning() << "note result failed" << record.fileName() << photo << file;
    return target;
}
