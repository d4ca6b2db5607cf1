#pragma once

#include <QHash>
#include <QString>

// The result files of one batch task in its output folder: Success/<base>.<suffix> for a passed
// photo (the worker's output photo, moved in), Failure/<base>.<suffix> for a failed one (a copy).
// Each photo has exactly one result file: a photo reviewed again (a continued task reviews the
// photos whose results were not stored yet) replaces the file its own earlier review left, in
// either folder and with either suffix; a number after the base name only parts two photos of the
// task that want the same name. Which file is whose is noted in the output folder's record
// ".filed" as each photo is filed, so it outlives a console that ends without warning.
class ResultFiles
{
public:
    static constexpr const char *kRecord = ".filed";

    // Reads the record of outDir.
    void open(const QString &outDir);

    // Files the review of photo src: a pass moves res in (copies it when it is src itself), a
    // failure copies src. Returns the target path, also when moving or copying failed.
    QString file(bool ok, const QString &src, const QString &res);

private:
    void note(const QString &photo, const QString &file);
    bool taken(const QString &file) const;

    QString outDir;
    QHash<QString, QString> fileOf;  // photo name -> its file, relative to outDir
    QHash<QString, QString> photoOf; // relative file -> photo name
};

// Both paths name the same existing file (a missing file is nobody's photo).
bool sameFile(const QString &a, const QString &b);
