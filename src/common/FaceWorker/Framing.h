#pragma once

#include <QColor>
#include <QRect>

#include <opencv2/core.hpp>

namespace FW {

// Bounds of the non-background part of an 8-bit BGR image: the first and last runs of 15
// rows (columns) holding a pixel that the fixed-threshold colour test calls foreground.
// An edge without such a run stays at the image border.
QRect findBodyRect(const cv::Mat &img, const QColor &color, int ctype);

// Cuts a W x H photo out of a so that the body's lowest row (r.y + r.height - 1) is its last
// row; a short image is padded on top with the colour and mirrored background rows.
void cropBody(const cv::Mat &a, cv::Mat &dst, const cv::Rect &r, int W, int H, const cv::Vec3b &color);

// Whether some photo can be framed on a W x H target with the body's top topMin..topMax rows from
// the top: the band of body heights must reach into the target, and a body of the shortest height
// in it, W wide, must fit the largest image the framing resamples to.
bool canFrame(int W, int H, int topMin, int topMax);

// Places q bottom-centred in dst and fills the rows above it from q's first n rows, back and forth.
void vcoverMirror(const cv::Mat &q, cv::Mat &dst, int n);

} // namespace FW
