#pragma once

#include <QColor>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "common/FaceWorker/ReviewConfig.h"

// Collects log lines while alive.
class LogLines
{
public:
    LogLines() { prev = qInstallMessageHandler(&LogLines::handler); current() = this; }
    ~LogLines()
    {
        qInstallMessageHandler(prev);
        current() = nullptr;
    }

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

    QStringList lines;

private:
    static LogLines *&current()
    {
        static LogLines *c = nullptr;
        return c;
    }
    static void handler(QtMsgType, const QMessageLogContext &, const QString &msg)
    {
        if (LogLines *c = current())
            c->lines << msg;
    }
    QtMessageHandler prev = nullptr;
};

// The key defaults of kolv.ini, with the folders given.
inline FW::ReviewConfig pipelineConfig(const QString &outputDir, const QString &tmpDir)
{
    FW::ReviewConfig c;
    c.sharpness = 90;
    c.eyeOpen = true;
    c.noMask = true;
    c.noGlass = true;
    c.pitch = {-15, 15};
    c.yaw = {-10, 10};
    c.roll = {-10, 10};
    c.top = {160, 270};
    c.width = {180, 300};
    c.xMidOffset = {-20, 20};
    c.bodyTop = {50, 110};
    c.ctype = 2;
    c.color = QColor("#FFFFFF");
    c.odis = 5.196152f;
    c.blue = c.green = c.red = {0, 255};
    c.imageSize = QSize(480, 640);
    c.fileSize = {20, 40};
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
