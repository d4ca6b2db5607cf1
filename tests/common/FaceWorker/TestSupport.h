#pragma once

#include <QDir>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "common/FaceWorker/ReviewConfig.h"
#include "LogCapture.h"

// The configuration the key defaults of kolv.ini give.
inline FW::ReviewConfig defaultConfig()
{
    FW::ReviewConfig c;
    c.sharpness = 90;
    c.eyeOpen = true;
    c.mouthClose = false;
    c.noMask = true;
    c.noGlass = true;
    c.pitch = {-15, 15};
    c.yaw = {-10, 10};
    c.roll = {-10, 10};
    c.top = {160, 270};
    c.width = {180, 300};
    c.xMidOffset = {-20, 20};
    c.bodyTop = {50, 110};
    c.cpos = 15;
    c.score = 3;
    c.ctype = 2;
    c.color = QColor("#FFFFFF");
    c.odis = 5.196152f;
    c.nr = 0;
    c.blue = c.green = c.red = {0, 255};
    c.cdis = 10.f;
    c.imageSize = QSize(480, 640);
    c.fileSize = {20, 40};
    c.outputDir = QDir::tempPath();
    c.tmpDir = QDir::tempPath();
    c.bStretch = true;
    c.bSkipSeg = true;
    return c;
}
