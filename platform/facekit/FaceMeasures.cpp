#include "FaceMeasures.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace facekit {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

double logit(double p) { return std::log(p / (1.0 - p)); }

double calibrated(double r, double r0, double s, double t) { return sigmoid(logit(t) + (r - r0) / s); }

double creteBlur(const cv::Mat &grey)
{
    if (grey.rows < 16 || grey.cols < 16)
        return 1.0;
    cv::Mat f;
    grey.convertTo(f, CV_32F);
    double result = 0;
    for (int axis = 0; axis < 2; ++axis) {
        cv::Mat b;
        cv::blur(f, b, axis == 0 ? cv::Size(1, 11) : cv::Size(11, 1), cv::Point(-1, -1), cv::BORDER_REFLECT);
        cv::Mat dF, dB;
        if (axis == 0) {
            dF = cv::abs(f.rowRange(1, f.rows) - f.rowRange(0, f.rows - 1));
            dB = cv::abs(b.rowRange(1, b.rows) - b.rowRange(0, b.rows - 1));
        } else {
            dF = cv::abs(f.colRange(1, f.cols) - f.colRange(0, f.cols - 1));
            dB = cv::abs(b.colRange(1, b.cols) - b.colRange(0, b.cols - 1));
        }
        cv::Mat v = cv::max(dF - dB, 0.0);
        // The box filter's border would read as sharp edges.
        const int m = 5;
        const cv::Rect roi(m, m, dF.cols - 2 * m, dF.rows - 2 * m);
        const double sF = cv::sum(dF(roi))[0];
        const double sV = cv::sum(v(roi))[0];
        result = std::max(result, sF > 0 ? (sF - sV) / sF : 1.0);
    }
    return result;
}

static double dist(cv::Point2f a, cv::Point2f b) { return std::hypot(double(a.x - b.x), double(a.y - b.y)); }

double eyeAspectRatio(const Landmarks &lm, int o)
{
    const double w = dist(lm[o], lm[o + 3]);
    if (w <= 0)
        return 0;
    return (dist(lm[o + 1], lm[o + 5]) + dist(lm[o + 2], lm[o + 4])) / (2.0 * w);
}

double mouthAspectRatio(const Landmarks &lm)
{
    const double w = dist(lm[60], lm[64]);
    if (w <= 0)
        return 0;
    return (dist(lm[61], lm[67]) + dist(lm[62], lm[66]) + dist(lm[63], lm[65])) / (3.0 * w);
}

// Generic 3D face (X left, Y up, Z towards the camera) for brow ends, eye corners, nostrils,
// mouth corners, lower lip and chin.
static const int kPoseIdx[14] = {17, 21, 22, 26, 36, 39, 42, 45, 31, 35, 48, 54, 57, 8};
static const double kPoseModel[14][3] = {
    {6.825897, 6.760612, 4.402142},  {1.330353, 7.122144, 6.903745},  {-1.330353, 7.122144, 6.903745},
    {-6.825897, 6.760612, 4.402142}, {5.311432, 5.485328, 3.987654},  {1.789930, 5.393625, 4.413414},
    {-1.789930, 5.393625, 4.413414}, {-5.311432, 5.485328, 3.987654}, {2.005628, 1.409845, 6.165652},
    {-2.005628, 1.409845, 6.165652}, {2.774015, -2.080775, 5.048531}, {-2.774015, -2.080775, 5.048531},
    {0.000000, -3.116408, 6.097667}, {0.000000, -7.415691, 4.070434}};

// The camera is centred on the face and scaled to it: the landmarks are taken relative to their
// centroid, in units of their RMS distance from it, with the focal length a fixed number of such
// units. The pose is then the head's own, whatever room the frame leaves around the face and
// whatever its size. 3 gives the labelled frontal photos the tightest pitch spread (-6..+8 degrees,
// mean 0.2; 4: -7..+8, 6: -9..+12), so the generic face needs no pitch correction in this camera.
static const double kPoseFocal = 3.0;

// Yaw from how far the nose tip sits from the jaw's midline, over the jaw width. The generic 3D face
// misreads yaw when the mouth is open, the nose offset does not. The scale is pinned so that 10 degrees
// (the review's default limit) falls at an offset of 0.275, between the labelled frontal and turned
// photos, and grows steeper beyond it so that plainly turned heads read large.
// Centre of the eye whose six points start at `first` (36: image left, 42: image right).
static cv::Point2d eyeCentre(const Landmarks &lm, int first)
{
    cv::Point2d c(0, 0);
    for (int i = 0; i < 6; ++i)
        c += cv::Point2d(lm[first + i]) / 6.0;
    return c;
}

static double noseYaw(const Landmarks &lm)
{
    // Along the jaw line, so that roll does not leak into yaw.
    const cv::Point2d j0(lm[0]), j16(lm[16]), nose(lm[30]);
    const cv::Point2d across = j16 - j0;
    const double width = std::hypot(across.x, across.y);
    if (!(width > 1))
        return 0;
    const double offset = (nose - (j0 + j16) * 0.5).dot(across) / (width * width);
    const double a = std::fabs(offset);
    const double deg = a <= 0.275 ? a / 0.275 * 10.0 : std::min(90.0, 10.0 + (a - 0.275) * 200.0);
    return std::copysign(deg * CV_PI / 180.0, offset);
}

Pose estimatePose(const Landmarks &lm)
{
    std::vector<cv::Point3d> obj;
    std::vector<cv::Point2d> img;
    cv::Point2d centre(0, 0);
    for (int i = 0; i < 14; ++i) {
        obj.emplace_back(-kPoseModel[i][0], -kPoseModel[i][1], -kPoseModel[i][2]); // to camera axes
        img.emplace_back(lm[kPoseIdx[i]].x, lm[kPoseIdx[i]].y);
        centre += img.back() / 14.0;
    }
    double spread = 0;
    for (const auto &p : img)
        spread += (p - centre).dot(p - centre) / 14.0;
    spread = std::sqrt(spread);
    if (!(spread > 0))
        return Pose{};
    for (auto &p : img)
        p = (p - centre) / spread;
    const double focal = kPoseFocal;
    const cv::Matx33d K(focal, 0, 0, 0, focal, 0, 0, 0, 1); // principal point at the centroid
    // Seeded with a frontal pose at the eye line's roll: unseeded, small faces can converge upside down.
    const cv::Point2d eL = (img[4] + img[5]) * 0.5, eR = (img[6] + img[7]) * 0.5;
    const double roll2d = std::atan2(eR.y - eL.y, eR.x - eL.x);
    const double span = std::max(1e-3, std::hypot(img[7].x - img[4].x, img[7].y - img[4].y));
    const double Z = focal * (2 * 5.311432) / span;
    cv::Point3d mc(0, 0, 0);
    for (int i = 0; i < 14; ++i)
        mc += obj[i];
    mc *= 1.0 / 14;
    cv::Vec3d rvec(0, 0, roll2d);
    cv::Matx33d R0;
    cv::Rodrigues(rvec, R0);
    const cv::Vec3d rmc = R0 * cv::Vec3d(mc.x, mc.y, mc.z);
    cv::Vec3d tvec(-rmc[0], -rmc[1], Z - rmc[2]);
    cv::solvePnP(obj, img, K, cv::noArray(), rvec, tvec, true, cv::SOLVEPNP_ITERATIVE);
    cv::Matx33d R;
    cv::Rodrigues(rvec, R);
    const cv::Vec3d fwd = R * cv::Vec3d(0, 0, -1);
    Pose p;
    p.yaw = noseYaw(lm);
    p.pitch = std::atan2(-fwd[1], std::sqrt(fwd[0] * fwd[0] + fwd[2] * fwd[2]));
    // Roll from the line through the eye centres: it follows an in-plane rotation exactly, where the
    // generic face mixes some yaw and pitch into it.
    const cv::Point2d cL = eyeCentre(lm, 36), cR = eyeCentre(lm, 42);
    p.roll = std::atan2(cR.y - cL.y, cR.x - cL.x);
    if (!std::isfinite(p.yaw) || !std::isfinite(p.pitch) || !std::isfinite(p.roll))
        p = Pose{0, 0, roll2d};
    return p;
}

// Strongest row of |dI/dy| in r, above the strip's median row.
static double lineStrength(const cv::Mat &gyAbs, cv::Rect r)
{
    r &= cv::Rect(0, 0, gyAbs.cols, gyAbs.rows);
    if (r.width < 3 || r.height < 3)
        return 0;
    cv::Mat rows;
    cv::reduce(gyAbs(r), rows, 1, cv::REDUCE_AVG, CV_64F);
    std::vector<double> v(rows.begin<double>(), rows.end<double>());
    std::vector<double> s = v;
    std::nth_element(s.begin(), s.begin() + s.size() / 2, s.end());
    return *std::max_element(v.begin(), v.end()) - s[s.size() / 2];
}

static cv::Point P(cv::Point2f p) { return cv::Point(cvRound(p.x), cvRound(p.y)); }


// Thin metal rims: in grey a gold or silver wire differs little from the skin on average, and the
// bridge strip sees only a short piece of it, but its highlight and shaded side make a thin ridge.
// Below and beside each eye the lens's edge runs across smooth cheek: along rays from the eye centre
// (lower half, 10-degree steps) the strongest second derivative along the ray beyond the lids,
// 0.65..1.5 eye widths out (a large lens's lower corners); the median over the rays needs a line that
// follows the eye most of the way round, which creases and bags do not. The two eyes' mean counts,
// over the inner face's median second derivative.
double thinRimMeasure(const cv::Mat &grey, const Landmarks &cl, const cv::Rect &inner)
{
    if (inner.width < 16 || inner.height < 16)
        return 0;
    cv::Mat f, dxx, dyy, dxy;
    grey.convertTo(f, CV_32F);
    cv::GaussianBlur(f, f, cv::Size(), 1.0);
    cv::Sobel(f, dxx, CV_32F, 2, 0, 3);
    cv::Sobel(f, dyy, CV_32F, 0, 2, 3);
    cv::Sobel(f, dxy, CV_32F, 1, 1, 3);
    const cv::Mat mag = cv::max(cv::Mat(cv::abs(dxx)), cv::Mat(cv::abs(dyy)));
    const cv::Mat face = mag(inner);
    std::vector<float> all(face.begin<float>(), face.end<float>());
    std::nth_element(all.begin(), all.begin() + all.size() / 2, all.end());
    const double noise = std::max(1.0, double(all[all.size() / 2]));
    auto at = [](const cv::Mat &m, double x, double y) {
        const int xi = cvFloor(x), yi = cvFloor(y);
        if (xi < 0 || yi < 0 || xi + 1 >= m.cols || yi + 1 >= m.rows)
            return 0.0f;
        const float ax = float(x - xi), ay = float(y - yi);
        return (1 - ay) * ((1 - ax) * m.at<float>(yi, xi) + ax * m.at<float>(yi, xi + 1)) +
               ay * ((1 - ax) * m.at<float>(yi + 1, xi) + ax * m.at<float>(yi + 1, xi + 1));
    };
    auto eye = [&](int o) {
        const cv::Point2d c = eyeCentre(cl, o);
        const double w = cv::norm(cl[o + 3] - cl[o]);
        std::vector<double> rays;
        for (int deg = 10; deg <= 170; deg += 10) {
            const double t = deg * CV_PI / 180, cs = std::cos(t), sn = std::sin(t);
            double best = 0;
            for (double r = 0.65 * w; r <= 1.5 * w; r += 0.5) {
                const double x = c.x + r * cs, y = c.y + r * sn;
                const double d = cs * cs * at(dxx, x, y) + 2 * cs * sn * at(dxy, x, y) + sn * sn * at(dyy, x, y);
                best = std::max(best, std::fabs(d));
            }
            rays.push_back(best);
        }
        std::nth_element(rays.begin(), rays.begin() + rays.size() / 2, rays.end());
        return rays[rays.size() / 2];
    };
    return (eye(36) + eye(42)) / 2 / noise;
}

ChipMeasures measureChip(const cv::Mat &chip, const Landmarks &cl, bool colour)
{
    ChipMeasures m;
    m.colour = colour;
    const cv::Rect all(0, 0, chip.cols, chip.rows);
    cv::Mat grey;
    if (chip.channels() == 3)
        cv::cvtColor(chip, grey, cv::COLOR_BGR2GRAY);
    else
        grey = chip;

    // Inner face: brows to chin, jaw to jaw.
    cv::Rect inner(cv::Point(cvRound(cl[0].x), cvRound(std::min(cl[19].y, cl[24].y))),
                   cv::Point(cvRound(cl[16].x), cvRound(cl[8].y)));
    inner &= all;
    // The measure peaks once the blur outgrows its 11-pixel window, so coarser copies carry it on
    // for heavier blur; a sharp face reads highest at full scale.
    m.crete = 1.0;
    if (inner.width >= 16 && inner.height >= 16) {
        m.crete = creteBlur(grey(inner));
        cv::Mat coarse = grey(inner);
        for (int level = 0; level < 2 && coarse.cols >= 64 && coarse.rows >= 64; ++level) {
            cv::pyrDown(coarse, coarse);
            m.crete = std::max(m.crete, creteBlur(coarse));
        }
    }
    cv::Scalar gMean, gSd;
    if (inner.area() > 0)
        cv::meanStdDev(grey(inner), gMean, gSd);
    const double contrast = std::max(10.0, gSd[0]);

    // Glasses: a frame's bridge is a horizontal line between the inner eye corners.
    cv::Mat gy;
    cv::Sobel(grey, gy, CV_32F, 0, 1, 3);
    gy = cv::abs(gy);
    const double gap = cl[42].x - cl[39].x;
    const int bx0 = cvRound(cl[39].x + 0.15 * gap), bx1 = cvRound(cl[42].x - 0.15 * gap);
    const int by0 = cvRound(std::min(cl[21].y, cl[22].y)), by1 = cvRound(cl[28].y);
    m.bridge = lineStrength(gy, cv::Rect(bx0, by0, bx1 - bx0, by1 - by0)) / contrast;
    m.rims = thinRimMeasure(grey, cl, inner);

    cv::Mat lab;
    if (chip.channels() == 3)
        cv::cvtColor(chip, lab, cv::COLOR_BGR2Lab);
    else
        cv::cvtColor(grey, lab, cv::COLOR_GRAY2BGR), cv::cvtColor(lab, lab, cv::COLOR_BGR2Lab);
    auto polyMask = [&](const std::vector<std::vector<cv::Point>> &polys) {
        cv::Mat mk = cv::Mat::zeros(chip.size(), CV_8U);
        cv::fillPoly(mk, polys, 255);
        return mk;
    };
    // Dark glasses: the eye areas against the upper nose bridge, which neither masks nor most frames cover.
    auto eyePoly = [&](int o) {
        const cv::Point2f c(eyeCentre(cl, o));
        std::vector<cv::Point> p;
        for (int i = 0; i < 6; ++i)
            p.push_back(P(c + 1.6f * (cl[o + i] - c)));
        return p;
    };
    const double eyeL = cv::mean(lab, polyMask({eyePoly(36), eyePoly(42)}))[0];
    const float hw = 0.22f * float(gap);
    const std::vector<cv::Point> upperBridge{P(cl[27] - cv::Point2f(hw, 0)), P(cl[27] + cv::Point2f(hw, 0)),
                                             P(cl[28] + cv::Point2f(hw, 0)), P(cl[28] - cv::Point2f(hw, 0))};
    const double bridgeL = cv::mean(lab, polyMask({upperBridge}))[0];
    m.darkRatio = eyeL / std::max(1.0, bridgeL);

    // Covered mouth: lips lose their redness against the ring around them, and the mouth its edges.
    std::vector<cv::Point> lips;
    cv::Point2f lc(0, 0);
    for (int i = 48; i <= 59; ++i) {
        lips.push_back(P(cl[i]));
        lc += cl[i];
    }
    lc *= 1.0f / 12;
    std::vector<cv::Point> outer;
    for (int i = 48; i <= 59; ++i)
        outer.push_back(P(lc + 1.7f * (cl[i] - lc)));
    cv::Mat lipMask = polyMask({lips});
    cv::Mat ringMask = polyMask({outer});
    ringMask.setTo(0, lipMask);
    m.lipRingDa = cv::mean(lab, lipMask)[1] - cv::mean(lab, ringMask)[1];

    const double eyeW = std::hypot(cl[39].x - cl[36].x, cl[39].y - cl[36].y);
    auto cheekPoly = [&](int eyeBottom, int nose, int jaw) {
        const cv::Point2f a = cl[eyeBottom] + cv::Point2f(0, float(0.5 * eyeW)), b = cl[nose], c = cl[jaw];
        return std::vector<cv::Point>{P(a), P((a + b) * 0.5f), P((b + c) * 0.5f), P((a + c) * 0.5f)};
    };
    const cv::Mat cheeks = polyMask({cheekPoly(41, 31, 2), cheekPoly(46, 35, 14)});
    cv::Rect mb = cv::boundingRect(lips);
    mb = cv::Rect(mb.x - mb.width / 10, mb.y - mb.height / 4, mb.width * 12 / 10, mb.height * 3 / 2) & all;
    const double eMouth = mb.area() > 0 ? cv::mean(gy(mb))[0] : 0.0;
    const double eCheek = cv::mean(gy, cheeks)[0];
    m.mouthEdges = eMouth / std::max(1.0, eCheek);
    return m;
}

} // namespace facekit
