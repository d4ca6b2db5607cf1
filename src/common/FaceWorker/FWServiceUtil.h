#pragma once

#include <QString>

#include <opencv2/core.hpp>

namespace FW {

// Pixel cap of the analysis (1920 x 1080).
constexpr int kPixelCap = 2073600;

// Scales an image above the pixel cap down to fit 1920 x 1080 (area interpolation); true when it did.
bool reduceToPixelCap(cv::Mat &image);

// Whether an override of the request is within sane bounds.
bool isSaneSide(int side);
bool isSaneArea(int width, int height);
bool isSaneThreshold(float value);

} // namespace FW
