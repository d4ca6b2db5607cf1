#include "common/FaceWorker/Framing.h"

#include "common/FaceWorker/BgColorMatcher.h"
#include "common/FaceWorker/Reviewer.h"
#include "common/protocol/ErrorCode.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QtGlobal>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>

namespace FW {

namespace {

constexpr int kRun = 15;
// Largest target side, and largest intermediate image: a sliver of a body would otherwise ask
// for gigabytes.
constexpr int kMaxSide = 16384;
constexpr qint64 kMaxScaledPixels = qint64(1) << 26;

// In doubles, so that a size is checked before it is rounded to an int it might not fit.
bool scalable(double cols, double rows)
{
    return cols * rows <= double(kMaxScaledPixels);
}

} // namespace

bool canFrame(int W, int H, int topMin, int topMax)
{
    // In 64 bits: a range may reach as far above the photo as an int goes.
    const qint64 hMax = qint64(H) - topMin;
    const qint64 hMin = std::max<qint64>(qint64(H) - topMax, 1);
    return W > 0 && H > 0 && W <= kMaxSide && H <= kMaxSide && hMax > 0 && W * hMin <= kMaxScaledPixels;
}

QRect findBodyRect(const cv::Mat &img, const QColor &color, int ctype)
{
    const int rows = img.rows, cols = img.cols;
    if (img.empty() || img.type() != CV_8UC3)
        return QRect(0, 0, cols, rows);
    const BgColorMatcher matcher(color, ctype);

    auto rowCounts = [&](int j) {
        const cv::Vec3b *p = img.ptr<cv::Vec3b>(j);
        for (int i = 0; i < cols; ++i) {
            if (!matcher.matchDefault(p[i]))
                return true;
        }
        return false;
    };
    auto colCounts = [&](int i) {
        for (int j = rows - 1; j >= 0; --j) {
            if (!matcher.matchDefault(img.at<cv::Vec3b>(j, i)))
                return true;
        }
        return false;
    };
    // First index of a run of kRun counting lines, walking from `from` by `step`; -1 if none.
    auto scan = [](int from, int to, int step, auto counts) {
        int run = 0;
        for (int k = from; k != to; k += step) {
            run = counts(k) ? run + 1 : 0;
            if (run == kRun)
                return k - step * (kRun - 1);
        }
        return -1;
    };

    int top = scan(0, rows, 1, rowCounts);
    int last = scan(rows - 1, -1, -1, rowCounts);
    int left = scan(0, cols, 1, colCounts);
    int right = scan(cols - 1, -1, -1, colCounts);
    if (top < 0)
        top = 0;
    if (last < 0)
        last = rows - 1;
    if (left < 0)
        left = 0;
    if (right < 0)
        right = cols - 1;
    return QRect(QPoint(left, top), QPoint(right, last));
}

void vcoverMirror(const cv::Mat &q, cv::Mat &dst, int n)
{
    if (q.empty() || dst.empty())
        return;
    // Only the part of q that fits: its bottom rows, its middle columns.
    const int rows = std::min(q.rows, dst.rows);
    const int cols = std::min(q.cols, dst.cols);
    const cv::Mat src = q(cv::Rect((q.cols - cols) / 2, q.rows - rows, cols, rows));
    const int left = (dst.cols - cols) / 2;
    const int t0 = dst.rows - rows;
    src.copyTo(dst(cv::Rect(left, t0, cols, rows)));

    n = std::min(n, rows);
    if (n <= 0)
        return;
    const int period = 2 * n - 2;
    for (int k = 0; k < t0; ++k) {
        int s = 0;
        if (period > 0) {
            const int p = k % period;
            s = p < n ? p : period - p;
        }
        src.row(s).copyTo(dst(cv::Rect(left, t0 - 1 - k, cols, 1)));
    }
}

void cropBody(const cv::Mat &a, cv::Mat &dst, const cv::Rect &r, int W, int H, const cv::Vec3b &color)
{
    // The rectangle is kept inside a; every caller already hands in one that is.
    const int width = std::max(0, std::min({r.width, W, a.cols}));
    const int x = std::clamp(r.x, 0, a.cols - width);
    const int b = std::clamp(r.y + r.height, 0, a.rows);
    if (b >= H && width == W) {
        dst = a(cv::Rect(x, b - H, W, H));
        return;
    }
    // A fresh image: dst may be a itself, and q still reads from it.
    cv::Mat out(H, W, a.type(), cv::Scalar(color[0], color[1], color[2]));
    const int top = std::max(0, b - H);
    const cv::Mat q = a(cv::Rect(x, top, width, b - top));
    vcoverMirror(q, out, b >= H ? 0 : std::clamp(r.y, 0, b));
    dst = out;
}

int Reviewer::roi3(const Fkit::StFaceAttr &, const cv::Mat &src, cv::Mat &dst) const
{
    QElapsedTimer timer;
    timer.start();
    const int W = cfg->imageSize.width();
    const int H = cfg->imageSize.height();
    if (!canFrame(W, H, cfg->bodyTop.min, cfg->bodyTop.max)) {
        qWarning("roi failed, target %dx%d with body top [%d,%d]", W, H, cfg->bodyTop.min, cfg->bodyTop.max);
        return ErrInvalidArgument;
    }
    if (src.empty() || src.type() != CV_8UC3) {
        qWarning("roi failed, image %dx%d of type %d", src.cols, src.rows, src.type());
        return ErrInvalidImage;
    }

    const qint64 hMax = qint64(H) - cfg->bodyTop.min;
    const qint64 hMin = qint64(H) - cfg->bodyTop.max;
    try {
        const QRect body = findBodyRect(src, cfg->color, cfg->ctype);
        int x = body.x(), y = body.y(), w = body.width(), h = body.height();
        qDebug("pic(%dx%d), face(%d,%d,%dx%d)", src.cols, src.rows, x, y, w, h);

        cv::Mat a = src;
        // After a resize the rectangle may stick out by a rounding step; pull it back in.
        auto fitRows = [&](const cv::Mat &m) {
            if (y + h > m.rows) {
                if (y > 0)
                    --y;
                else
                    --h;
            }
        };
        auto scaledSize = [&](double c, int minCols, int &cols, int &rows) {
            cols = std::max(qRound(src.cols * c), minCols);
            rows = std::max(qRound(src.rows * c), 1);
            return scalable(cols, rows);
        };

        if (w > W && h >= hMin && h <= hMax) {
            x = x + (w - W) / 2;
            w = W;
        } else if (w != W) {
            const double c = double(W) / w;
            int cols, rows;
            if (!scaledSize(c, W, cols, rows)) {
                qWarning("roi failed, body %dx%d cannot be framed", w, h);
                return ErrInvalidImage;
            }
            cv::Mat scaled;
            cv::resize(src, scaled, cv::Size(cols, rows), 0, 0, w > W ? cv::INTER_AREA : cv::INTER_LINEAR);
            a = scaled;
            w = W;
            x = qRound(x * c);
            y = qRound(y * c);
            h = qRound(h * c);
            if (x + w > a.cols && x > 0)
                --x;
            fitRows(a);
        }
        qDebug("pic(%dx%d), face(%d,%d,%dx%d)", a.cols, a.rows, x, y, w, h);

        const cv::Vec3b color(uchar(cfg->color.blue()), uchar(cfg->color.green()), uchar(cfg->color.red()));
        if (h > hMax) {
            cropBody(a, dst, cv::Rect(x, y, W, int(hMax)), W, H, color);
        } else if (h >= hMin) {
            cropBody(a, dst, cv::Rect(x, y, W, h), W, H, color);
        } else {
            // Rounding can leave a sliver of no rows; count it as one.
            h = std::max(h, 1);
            const double c2 = double(hMin) / h;
            if (!scalable(std::max(a.cols * c2, double(W)), std::max(a.rows * c2, 1.0))) {
                qWarning("roi failed, body %dx%d cannot be framed", w, h);
                return ErrInvalidImage;
            }
            const int rows = std::max(qRound(a.rows * c2), 1);
            const int cols = std::max(qRound(a.cols * c2), W);
            // One resampling from the input instead of scaling the scaled image again.
            cv::Mat enlarged;
            cv::resize(src, enlarged, cv::Size(cols, rows), 0, 0,
                       cols < src.cols ? cv::INTER_AREA : cv::INTER_LINEAR);
            a = enlarged;
            w = qRound(w * c2);
            x = qRound(x * c2);
            y = qRound(y * c2);
            h = int(hMin);
            if (x + w > a.cols) {
                if (x > 0)
                    --x;
                else
                    --w;
            }
            fitRows(a);
            const int left = w > W ? x + (w - W) / 2 : x;
            qDebug("pic(%dx%d), face(%d,%d,%dx%d)", a.cols, a.rows, x, y, W, h);
            cropBody(a, dst, cv::Rect(left, y, W, h), W, H, color);
        }
    } catch (const cv::Exception &e) {
        qWarning("roi failed\n%s", e.what());
        return ErrImageNotProduced;
    } catch (const std::exception &e) {
        qWarning("roi failed\n%s", e.what());
        return ErrImageNotProduced;
    }
    qDebug() << "roi elapsed" << timer.elapsed();
    return 0;
}

} // namespace FW
