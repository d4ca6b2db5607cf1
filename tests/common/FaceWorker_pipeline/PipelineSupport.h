#pragma once

#include <QColor>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "common/FaceWorker/ReviewConfig.h"
#include "../FaceWorker/TestSupport.h"

// Collects log lines while alive, with lookups by part of a line.
class LogLines : public LogCapture
{
public:
    bool contains(const QString &part) const
    {
        for (const QString &l : lines)
            if (l.contains(part))
                return true;
        return false;
    }
    QString find(const QString &part) const
    {
        for (const QString &l : lines)
            if (l.contains(part))
                return l;
        return QString();
    }
};

// The key defaults of kolv.ini, with the folders given.
inline FW::ReviewConfig pipelineConfig(const QString &outputDir, const QString &tmpDir)
{
    FW::ReviewConfig c = defaultConfig();
    c.outputDir = outputDir;
    c.tmpDir = tmpDir;
    c.bStretch = false;
    return c;
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
