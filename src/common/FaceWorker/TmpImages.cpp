/*
 * Draws the operator's diagnostic pictures. One maps which pixels of the background sample squares
 * fail the colour test; the other outlines the body and face rectangles. Both are encoded by
 * writeImage according to the path's suffix. Any exception is caught and logged, so a failed
 * picture never stops a review; the save methods return false only then.
 */
#include "common/FaceWorker/BgColorMatcher.h"
#include "common/FaceWorker/Framing.h"
#include "common/FaceWorker/Reviewer.h"
#include "common/protocol/ReplacingFile.h"

#include <QDebug>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <exception>
#include <vector>

namespace FW {

namespace {

void drawText(cv::Mat &img, const QString &text, cv::Point at)
{
    // Red in OpenCV's BGR order; the fourth value gives full alpha on the four-channel canvas.
    cv::putText(img, text.toStdString(), at, cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(50, 50, 225, 255), 1,
                cv::LINE_AA);
}

// Encoded as the path's suffix says, replacing whatever stands at the path. A failed write is not
// reported: the picture is only for the operator's eyes.
void writeImage(const QString &path, const cv::Mat &img, const std::vector<int> &params = {})
{
    std::vector<uchar> bytes;
    // The extension comes from the suffix, so "png" becomes ".png". When encoding fails, nothing
    // is written.
    if (cv::imencode("." + QFileInfo(path).suffix().toStdString(), img, bytes, params))
        replaceFile(path, bytes);
}

} // namespace

bool Reviewer::saveCheckBgTmpImg(const Fkit::StFaceAttr &face, const cv::Mat &img, const QString &path) const
{
    try {
        // Fully transparent to start: matching pixels stay transparent and non-matching ones are
        // copied opaque, so only the failing background shows.
        cv::Mat canvas(img.rows, img.cols, CV_8UC4, cv::Scalar(0, 0, 0, 0));
        const BgSquares sq = bgSquares(img.rows, img.cols, face.rect, cfg->score, cfg->cpos);
        const BgColorMatcher matcher(cfg->color, cfg->ctype);
        int count = 0, total = 0;
        for (const cv::Rect &r : sq.squares) {
            // The total counts every square pixel even when the image cannot be read, giving for
            // example "pr: 0/400".
            total += r.width * r.height;
            if (img.type() != CV_8UC3)
                continue; // nothing the colour test can read
            for (int y = r.y; y < r.y + r.height; ++y) {
                const cv::Vec3b *row = img.ptr<cv::Vec3b>(y);
                cv::Vec4b *out = canvas.ptr<cv::Vec4b>(y);
                for (int x = r.x; x < r.x + r.width; ++x) {
                    if (matcher.match(row[x], *cfg))
                        ++count;
                    else
                        out[x] = cv::Vec4b(row[x][0], row[x][1], row[x][2], 255);
                }
            }
        }
        // Placed 6 pixels in from the bottom-left corner.
        drawText(canvas, QString("pr: %1/%2").arg(count).arg(total), cv::Point(6, img.rows - 6));
        writeImage(path, canvas);
        return true;
    } catch (const cv::Exception &e) {
        qWarning("genCheckBgTmpImg failed\n%s", e.what());
    } catch (const std::exception &e) {
        qWarning("genCheckBgTmpImg failed\n%s", e.what());
    } catch (...) {
        qWarning("genCheckBgTmpImg failed");
    }
    return false;
}

bool Reviewer::saveBoxTmpImg(const cv::Mat &img, const QString &path, const QRect &face) const
{
    try {
        // The body box is green and the face box blue (BGR). Both are drawn on a clone, so img
        // itself is left unchanged.
        const QRect body = findBodyRect(img, cfg->color, cfg->ctype);
        cv::Mat copy = img.clone();
        cv::rectangle(copy, cv::Rect(body.x(), body.y(), body.width(), body.height()), cv::Scalar(0, 255, 0), 1,
                      cv::LINE_8);
        cv::rectangle(copy, cv::Rect(face.x(), face.y(), face.width(), face.height()), cv::Scalar(255, 0, 0), 1,
                      cv::LINE_8);
        drawText(copy, QString("body: (%1,%2) %3x%4").arg(body.x()).arg(body.y()).arg(body.width()).arg(body.height()),
                 cv::Point(body.x() + 2, body.y() + 2));
        drawText(copy, QString("face: (%1,%2) %3x%4").arg(face.x()).arg(face.y()).arg(face.width()).arg(face.height()),
                 cv::Point(face.x() + 2, face.y() + 2));
        // JPEG quality 60 keeps the pictures small; this applies only when the path names a JPEG.
        writeImage(path, copy, {cv::IMWRITE_JPEG_QUALITY, 60});
        return true;
    } catch (const cv::Exception &e) {
        qWarning("genBoxTmpImg failed\n%s", e.what());
    } catch (const std::exception &e) {
        qWarning("genBoxTmpImg failed\n%s", e.what());
    } catch (...) {
        qWarning("genBoxTmpImg failed");
    }
    return false;
}

} // namespace FW
