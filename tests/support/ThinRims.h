// Large thin metal frames drawn round two eye centres, for glasses tests on real photos.
#pragma once

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

namespace kolvtest {

// A lens round each eye (a little below it), the bridge and the temples, drawn as a metal wire
// photographs: shaded underside, the wire's colour, a highlight on its lit upper side. `wire` is the
// thickness in pixels; `tint` lays that share of light brown over the lenses.
inline cv::Mat withThinRims(const cv::Mat &img, cv::Point2f eyeA, cv::Point2f eyeB, double wire, const cv::Scalar &colour,
                            double tint)
{
    const float gap = float(cv::norm(eyeB - eyeA));
    const cv::Point2f across = (eyeB - eyeA) / gap, down(-across.y, across.x);
    const double angle = std::atan2(across.y, across.x) * 180 / CV_PI;
    const cv::Size2f axes(0.44f * gap, 0.35f * gap);
    const cv::Point2f lens[2] = {eyeA + 0.07f * gap * down, eyeB + 0.07f * gap * down};
    cv::Mat out = img.clone();
    if (tint > 0) {
        cv::Mat mask = cv::Mat::zeros(img.size(), CV_8U), tinted;
        for (const auto &c : lens)
            cv::ellipse(mask, cv::RotatedRect(c, axes * 2.0f, float(angle)), 255, cv::FILLED, cv::LINE_AA);
        cv::addWeighted(img, 1 - tint, cv::Mat(img.size(), img.type(), cv::Scalar(70, 110, 140)), tint, 0, tinted);
        tinted.copyTo(out, mask);
    }
    const cv::Point2f lift = -0.3f * axes.height * down;
    const std::pair<cv::Point2f, cv::Point2f> bars[] = {
        {lens[0] + axes.width * across + lift, lens[1] - axes.width * across + lift},
        {lens[0] - axes.width * across + lift, eyeA - 1.0f * gap * across - 0.05f * gap * down},
        {lens[1] + axes.width * across + lift, eyeB + 1.0f * gap * across - 0.05f * gap * down},
    };
    constexpr int kShift = 4; // sub-pixel placement
    auto fixed = [](cv::Point2f p) { return cv::Point(cvRound(p.x * 16), cvRound(p.y * 16)); };
    auto draw = [&](const cv::Scalar &c, double width, cv::Point2f offset) {
        const int w = std::max(1, int(std::lround(width)));
        for (const auto &l : lens)
            cv::ellipse(out, fixed(l + offset), cv::Size(cvRound(axes.width * 16), cvRound(axes.height * 16)), angle, 0, 360,
                        c, w, cv::LINE_AA, kShift);
        for (const auto &b : bars)
            cv::line(out, fixed(b.first + offset), fixed(b.second + offset), c, w, cv::LINE_AA, kShift);
    };
    wire = std::max(1.0, wire);
    const cv::Point2f up = -float(wire / 3) * down;
    draw(colour * 0.45, wire, -up);
    draw(colour, wire * 0.7, {0, 0});
    draw(colour * 0.4 + cv::Scalar::all(153), std::max(1.0, wire / 3), up);
    return out;
}

} // namespace kolvtest
