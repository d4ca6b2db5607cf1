#pragma once

#include <QColor>
#include <QDebug>
#include <QSize>
#include <QString>

#include "common/FaceKit/Fkit.h"

#include <variant>
#include <vector>

class CSetting;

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

// How one setting is read from kolv.ini and from a request, checked, and written in the dump.
enum class ConfKind {
    Heading,       // dump text only
    Bool,
    Int,
    Bits,          // int, dumped as 0x and base 2
    Threshold,     // float within 0..1, dumped with 4 decimals
    Float,
    Distance,      // float: the root of 3 x n x n for the integer n of the ini
    Range,         // angles: any two integers
    RangeHeight,   // pixels from the top of the target photo: the minimum above its height
    RangeBodyTop,  // like RangeHeight, and the framing must be able to place a body within it
    RangeWidth,    // pixels across the target photo: the maximum 1 or more
    RangeOffset,   // pixels left or right of the centre line: must reach an offset a face centre can give
    RangeKB,       // file size in KB: the maximum 1 or more, the minimum within the raw photo's size
    Color,
    ImageSize,     // "w,h" of the ini
    ImageWidth,    // one side, from a request
    ImageHeight,
    FileSizeSwitch, // Review/CheckFileSizeEnable: off lifts the lower bound of fileSize to 0
    Property,      // application property named by the source
};

// Whether the kind is one of the FW::Range kinds.
bool isRangeKind(ConfKind kind);

// The member a row reads and writes.
using ConfMember = std::variant<std::monostate, bool ReviewConfig::*, int ReviewConfig::*, float ReviewConfig::*,
                                float Fkit::StFaceConfig::*, Range ReviewConfig::*, QColor ReviewConfig::*,
                                QSize ReviewConfig::*, QString ReviewConfig::*>;

struct ConfRow {
    const char *source; // kolv.ini key, the application property for Property, or null
    const char *field;  // request field of "OutputCompliancePhoto", or null when no request may change it
    const char *label;  // dump label with its indent (the text itself for Heading), or null: not dumped
    ConfKind kind;
    ConfMember member;
};

// Every setting of the review, in dump order; loading, the request overrides and the dump walk it.
const std::vector<ConfRow> &reviewConfTable();

// Fills every member from kolv.ini and the application properties ImgDir and CacheDir.
void loadReviewConf(ReviewConfig &conf);
// The same from the given store, without the log line.
void loadReviewConf(ReviewConfig &conf, const CSetting &settings);

// The configuration that the registered defaults of kolv.ini give (folders from the application
// properties, empty outside an application).
ReviewConfig defaultReviewConf();

QDebug operator<<(QDebug dbg, const Range &range);
QDebug operator<<(QDebug dbg, const ReviewConfig &conf);

} // namespace FW
