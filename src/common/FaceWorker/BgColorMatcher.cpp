/*
 * Decides whether a pixel counts as the background colour, using one of three tests chosen by kind
 * at construction. Kind 0 measures Euclidean distance in BGR, kind 1 uses per-channel ranges with
 * optional equal channels, and kind 2 uses CIEDE2000 distance in CIE Lab. The constructor stores
 * the reference colour once, as BGR or Lab. match takes its limits from ReviewConfig, while
 * matchDefault uses fixed limits. bgSquares places the square sample regions at the image's
 * corners and at face height.
 */
#include "common/FaceWorker/BgColorMatcher.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDeg = kPi / 180.0;
constexpr double k25Pow7 = 6103515625.0;

// The sRGB transfer function of an 8-bit value; the same for every pixel, so worked out once.
const std::array<float, 256> &linearTable()
{
    // A function-local static, so the table is built once, on the first call.
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int c = 0; c < 256; ++c) {
            const float x = float(c / 255.0);
            // For example, c = 255 gives x = 1 and a value of 1.0, while c = 10 gives x ≈ 0.039,
            // which is on the linear side and so equals x / 12.92.
            t[c] = double(x) > 0.04045 ? float(std::pow((x + 0.055) / 1.055, 2.4)) : x / 12.92f;
        }
        return t;
    }();
    return table;
}

float labF(float t)
{
    // Below 0.008856 the curve is linear; 0.13793103 is 16/116.
    return t > 0.008856f ? std::pow(t, 0.33333334f) : 7.787f * t + 0.13793103f;
}

} // namespace

void rgbToLab(int r, int g, int b, float &l, float &a, float &bb)
{
    const auto &lin = linearTable();
    // Masking keeps each index within 0..255, so an int out of range wraps instead of reading past
    // the table: 256 reads entry 0.
    const float R = lin[r & 0xff], G = lin[g & 0xff], B = lin[b & 0xff];
    // Linear sRGB to XYZ. The next three lines divide by the D65 white point before applying labF.
    const float X = 0.4124564f * R + 0.3575761f * G + 0.1804375f * B;
    const float Y = 0.2126729f * R + 0.7151522f * G + 0.0721750f * B;
    const float Z = 0.0193339f * R + 0.1191920f * G + 0.9503041f * B;
    const float fx = labF(X / 0.950456f);
    const float fy = labF(Y / 1.0f);
    const float fz = labF(Z / 1.088754f);
    l = 116.f * fy - 16.f;
    // Clamps negative results, and NaN, to 0.
    if (!(l > 0.f))
        l = 0.f;
    a = 500.f * (fx - fy);
    bb = 200.f * (fy - fz);
}

// The CIEDE2000 colour difference between two Lab colours, with unit weights for lightness, chroma
// and hue.
double ciede2000(float l1, float a1, float b1, float l2, float a2, float b2)
{
    const float c1 = std::sqrt(a1 * a1 + b1 * b1);
    const float c2 = std::sqrt(a2 * a2 + b2 * b2);
    const double cBar = (double(c1) + double(c2)) / 2.0;
    const double cBar7 = std::pow(cBar, 7);
    // k25Pow7 is 25 to the seventh power.
    const double g = 0.5 * (1.0 - std::sqrt(cBar7 / (cBar7 + k25Pow7)));
    const double a1p = a1 * (1.0 + g);
    const double a2p = a2 * (1.0 + g);
    const double c1p = std::sqrt(a1p * a1p + double(b1) * b1);
    const double c2p = std::sqrt(a2p * a2p + double(b2) * b2);

    auto hue = [](double b, double ap) {
        if (b == 0.0 && ap == 0.0)
            return 0.0;
        double h = std::atan2(b, ap);
        if (h < 0)
            h += 2 * kPi;
        return h;
    };
    const double h1p = hue(b1, a1p);
    const double h2p = hue(b2, a2p);
    const double cProd = c1p * c2p;

    double dhp = 0.0;
    // When either chroma is zero, the hue difference stays 0.
    if (cProd != 0.0) {
        dhp = h2p - h1p;
        if (dhp > kPi)
            dhp -= 2 * kPi;
        else if (dhp < -kPi)
            dhp += 2 * kPi;
    }
    const double dLp = double(l2) - double(l1);
    const double dCp = c2p - c1p;
    const double dHp = 2.0 * std::sqrt(cProd) * std::sin(dhp / 2.0);

    double hBar;
    if (cProd == 0.0)
        hBar = h1p + h2p;
    else if (std::fabs(h1p - h2p) <= kPi)
        hBar = (h1p + h2p) / 2.0;
    else if (h1p + h2p < 2 * kPi)
        hBar = (h1p + h2p + 2 * kPi) / 2.0;
    else
        hBar = (h1p + h2p - 2 * kPi) / 2.0;

    const double t = 1.0 - 0.17 * std::cos(hBar - 30 * kDeg) + 0.24 * std::cos(2 * hBar)
        + 0.32 * std::cos(3 * hBar + 6 * kDeg) - 0.20 * std::cos(4 * hBar - 63 * kDeg);
    const double dTheta = 30 * kDeg * std::exp(-std::pow((hBar - 275 * kDeg) / (25 * kDeg), 2));
    const double cBarP = (c1p + c2p) / 2.0;
    const double cBarP7 = std::pow(cBarP, 7);
    const double rc = 2.0 * std::sqrt(cBarP7 / (cBarP7 + k25Pow7));
    const double rt = -std::sin(2 * dTheta) * rc;

    const double lBar = (double(l1) + double(l2)) / 2.0;
    const double lBar50 = (lBar - 50) * (lBar - 50);
    const double sl = 1.0 + 0.015 * lBar50 / std::sqrt(20 + lBar50);
    const double sc = 1.0 + 0.045 * cBarP;
    const double sh = 1.0 + 0.015 * cBarP * t;

    const double tl = dLp / sl, tc = dCp / sc, th = dHp / sh;
    return std::sqrt(tl * tl + tc * tc + th * th + rt * tc * th);
}

BgColorMatcher::BgColorMatcher(const QColor &color, int kind)
    : ctype(kind)
{
    // Kinds 0 and 1 store BGR and kind 2 stores Lab. Any other kind stores nothing, and both match
    // functions return false for it.
    if (kind == 0 || kind == 1) {
        bgr[0] = uchar(color.blue());
        bgr[1] = uchar(color.green());
        bgr[2] = uchar(color.red());
    } else if (kind == 2) {
        rgbToLab(color.red(), color.green(), color.blue(), lab[0], lab[1], lab[2]);
    }
}

bool BgColorMatcher::match(const cv::Vec3b &px, const FW::ReviewConfig &cfg) const
{
    switch (ctype) {
    case 0:
        return matchBgr(px, bgr[0], bgr[1], bgr[2], cfg.odis);
    case 1:
        return matchRanges(px, cfg.nr, cfg.blue, cfg.green, cfg.red);
    case 2:
        return matchLab(px, lab[0], lab[1], lab[2], cfg.cdis);
    default:
        return false;
    }
}

bool BgColorMatcher::matchDefault(const cv::Vec3b &px) const
{
    switch (ctype) {
    case 0:
    case 1:
        // Kind 1 has no fixed ranges, so its default falls back to the BGR distance test.
        return matchBgr(px, bgr[0], bgr[1], bgr[2], 8.66f);
    case 2:
        return matchLab(px, lab[0], lab[1], lab[2], 10.0f);
    default:
        return false;
    }
}

bool BgColorMatcher::matchBgr(const cv::Vec3b &px, uchar b, uchar g, uchar r, float limit)
{
    // For example, a reference of (0,0,255) and a pixel of (5,0,250) are √50 ≈ 7.07 apart, which
    // is within the 8.66 default.
    const double dist = cv::norm(cv::Vec3d(px[0] - b, px[1] - g, px[2] - r), cv::NORM_L2);
    return double(limit) >= dist;
}

bool BgColorMatcher::matchRanges(const cv::Vec3b &px, int nr, const FW::Range &blue, const FW::Range &green,
                                 const FW::Range &red)
{
    // In nr, bit 0 is blue, bit 1 green and bit 2 red, and the selected channels must hold equal
    // values. For example, nr = 5 requires px[0] == px[2].
    if (nr != 0) {
        int first = -1;
        for (int ch = 0; ch < 3; ++ch) {
            if (!(nr & (1 << ch)))
                continue;
            if (first < 0)
                first = px[ch];
            else if (px[ch] != first)
                return false;
        }
    }
    return blue.contains(px[0]) && green.contains(px[1]) && red.contains(px[2]);
}

bool BgColorMatcher::matchLab(const cv::Vec3b &px, float l, float a, float b, float limit)
{
    float pl, pa, pb;
    // The pixel is stored as B, G, R, so its channels are passed in reverse order as r, g, b.
    rgbToLab(px[2], px[1], px[0], pl, pa, pb);
    return double(limit) >= ciede2000(l, a, b, pl, pa, pb);
}

namespace FW {

// For example, with rows 400, cols 300 and score 10, the side is 300·10/100 = 30. A face centred
// at y 200 then gives y0 = 185.
BgSquares bgSquares(int rows, int cols, const QRect &face, int score, int cpos)
{
    BgSquares out;
    if (rows <= 0 || cols <= 0)
        return out;
    // 64-bit product: a huge rate must cap at 50, not wrap to a side of 0 that passes everything.
    int s = int(std::min<qint64>((qint64(std::min(rows, cols)) * score) / 100, 50));
    // Squares stay inside the image: no side beyond the shorter side, none below zero.
    s = std::max(0, std::min(s, std::min(rows, cols)));
    out.side = s;
    // Keeps the two side squares vertically inside the image. The range 0..rows-s is valid because
    // s never exceeds rows.
    const int y0 = std::clamp(face.center().y() - s / 2, 0, rows - s);
    const cv::Rect places[4] = {
        {0, 0, s, s},
        {cols - s, 0, s, s},
        {0, y0, s, s},
        {cols - s, y0, s, s},
    };
    // cpos bits 0 to 3 select the top-left, top-right, left-at-face and right-at-face squares, in
    // that order.
    for (int i = 0; i < 4; ++i) {
        if (cpos & (1 << i))
            out.squares.push_back(places[i]);
    }
    return out;
}

} // namespace FW
