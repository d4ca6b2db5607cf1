#pragma once

#include <QDir>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include "common/FaceWorker/ReviewConfig.h"
#include "LogCapture.h"

// The configuration the key defaults of kolv.ini give, with the folders in the temp folder.
inline FW::ReviewConfig defaultConfig()
{
    FW::ReviewConfig c = FW::defaultReviewConf();
    c.outputDir = QDir::tempPath();
    c.tmpDir = QDir::tempPath();
    return c;
}
