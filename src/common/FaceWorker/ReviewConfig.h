#pragma once

#include <QColor>
#include <QDebug>
#include <QSize>
#include <QString>

#include "common/FaceKit/Fkit.h"

namespace FW {

// Inclusive integer range, read from "min,max".
struct Range
{
    int min = -100;
    int max = 100;

    Range() = default;
    Range(int lo, int hi) : min(lo), max(hi) {}

    static Range parse(const QString &text);
    bool contains(int v) const { return min <= v && v <= max; }
    bool isAbove(int v) const { return v > max; }
    bool isBelow(int v) const { return v < min; }
    QString toString() const;

    bool operator==(const Range &o) const { return min == o.min && max == o.max; }
    bool operator!=(const Range &o) const { return !(*this == o); }
};

// Every threshold and switch of one photo review.
struct ReviewConfig
{
    // Face
    int sharpness = 0;
    bool eyeOpen = false;
    bool mouthClose = false;
    bool noMask = false;
    bool noGlass = false;
    Range pitch;
    Range yaw;
    Range roll;
    Range top;
    Range width;
    Range xMidOffset;
    Range bodyTop;
    Fkit::StFaceConfig confidence;

    // Background (the colour tests read these together)
    int cpos = 15;
    int score = 3;
    int ctype = 0;
    QColor color;
    float odis = 5.2f;
    int nr = 0;
    Range blue;
    Range green;
    Range red;
    float cdis = 10.0f;

    // Algorithm
    QString outputDir;
    QString tmpDir;
    QSize imageSize;
    Range fileSize;
    bool bStretch = false;
    bool bSkipSeg = true;
    bool bSkipSegForce = false;
    bool bSkipVerify = false;
    bool bBoxTmp = false;
    bool bSegTwice = false;
    bool bRoiEnable = true;
};

// "w,h": width from the first part, height from the last ("480" gives 480 x 480, "" gives 0 x 0).
QSize parseImageSize(const QString &text);

// Fills every member from kolv.ini and the application properties ImgDir and CacheDir.
void loadReviewConf(ReviewConfig &conf);

QDebug operator<<(QDebug dbg, const Range &range);
QDebug operator<<(QDebug dbg, const ReviewConfig &conf);

} // namespace FW
