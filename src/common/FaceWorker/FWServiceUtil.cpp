/*
 * Bounds helpers for the face-analysis requests: one shrinks an image that exceeds the pixel cap,
 * and the others check a request's side, area and threshold overrides against fixed limits.
 */
#include "common/FaceWorker/FWServiceUtil.h"

#include <QDebug>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace FW {

bool reduceToPixelCap(cv::Mat &image)
{
    if (image.empty() || static_cast<qint64>(image.cols) * image.rows <= kPixelCap)
        return false;
    // f is the smaller of the two fit factors, so both sides land within 1920 x 1080; e.g. 3840 x
    // 1000 gives f = 0.5 and a 1920 x 500 result.
    const double f = 1.0 / std::max(image.cols / 1920.0, image.rows / 1080.0);
    const int oldCols = image.cols;
    const int oldRows = image.rows;
    const int cols = cvRound(image.cols * f);
    const int rows = cvRound(image.rows * f);
    if (cols < 1 || rows < 1) {
        // A side that would round to nothing keeps one pixel: resize refuses an empty size.
        cv::resize(image, image, cv::Size(std::max(cols, 1), std::max(rows, 1)), 0, 0, cv::INTER_AREA);
    } else {
        cv::resize(image, image, cv::Size(), f, f, cv::INTER_AREA);
    }
    qDebug("Image(%dx%d) resize to (%dx%d)", oldCols, oldRows, image.cols, image.rows);
    return true;
}

bool isSaneSide(int side)
{
    return side >= 1 && side <= 4096;
}

bool isSaneArea(int width, int height)
{
    return isSaneSide(width) && isSaneSide(height) && static_cast<qint64>(width) * height <= kPixelCap;
}

bool isSaneThreshold(float value)
{
    return std::isfinite(value) && value >= 0.0f && value <= 1.0f;
}

} // namespace FW
