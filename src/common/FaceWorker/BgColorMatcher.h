#pragma once

#include <QColor>
#include <QRect>

#include <opencv2/core.hpp>

#include <vector>

#include "common/FaceWorker/ReviewConfig.h"

// Tells background pixels from the rest by one of three colour tests
// (0 BGR distance, 1 channel ranges, 2 CIEDE2000); any other kind matches nothing.
class BgColorMatcher
{
public:
    BgColorMatcher(const QColor &color, int ctype);

    // The configured test; reads odis, nr, blue, green, red and cdis of cfg.
    bool match(const cv::Vec3b &px, const FW::ReviewConfig &cfg) const;
    // The fixed-threshold test of the body search.
    bool matchDefault(const cv::Vec3b &px) const;

    static bool matchBgr(const cv::Vec3b &px, uchar b, uchar g, uchar r, float limit);
    static bool matchRanges(const cv::Vec3b &px, int nr, const FW::Range &blue, const FW::Range &green,
                            const FW::Range &red);
    static bool matchLab(const cv::Vec3b &px, float l, float a, float b, float limit);

    uchar bgr[3] = {0, 0, 0};
    float lab[3] = {0.f, 0.f, 0.f};
    int ctype = 0;
};

// sRGB (D65) to CIE L*a*b*; only the low 8 bits of each channel count.
void rgbToLab(int r, int g, int b, float &l, float &a, float &bb);

// CIEDE2000 colour difference, kL = kC = kH = 1.
double ciede2000(float l1, float a1, float b1, float l2, float a2, float b2);

namespace FW {

// The background sample squares of an image, in test order (cpos bits 0x1, 0x2, 0x4, 0x8),
// only the enabled ones, each side x side and moved inside the image.
struct BgSquares
{
    int side = 0;
    std::vector<cv::Rect> squares;
};
BgSquares bgSquares(int rows, int cols, const QRect &face, int score, int cpos);

} // namespace FW
