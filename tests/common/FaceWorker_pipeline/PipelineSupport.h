/*
 * Test helpers for the pipeline suites: a review config set to given folders with stretching off,
 * plus whole-file read and write.
 */
#pragma once

#include <QColor>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "common/FaceWorker/ReviewConfig.h"
#include "../FaceWorker/TestSupport.h"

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
    // An unopenable file reads as an empty array, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
