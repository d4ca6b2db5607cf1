/*
 * Implements the Reviewer's checks against the ReviewConfig that cfg points to. The face rules
 * live once, in faceAttrRules and faceBoxRules: given no list they stop at the first failing rule,
 * and given a list they append every failing code. The public check forms wrap them. runChecks
 * runs the attribute, box and background stages in that order, either stopping early or collecting
 * reasons. checkBackground samples the squares that bgSquares places around the face, and
 * canSkipSeg uses it to decide whether segmentation may be skipped.
 */
#include "common/FaceWorker/Reviewer.h"

#include "common/FaceWorker/BgColorMatcher.h"
#include "common/protocol/ErrorCode.h"

#include <QDebug>
#include <QFileInfo>
#include <QStringList>

namespace FW {

namespace {

// Absolute cap in checkImageSize: an area above it is too large even when the target size is
// larger.
constexpr qint64 kMaxPixels = 2073600; // 1920 x 1080

// Records a failing rule; true when the caller should stop (first-failing form).
bool failed(int code, QList<int> *codes, int &first)
{
    // The earliest failing code is kept in both forms. With no list the result is true, so the
    // rule functions return at once.
    if (first == 0)
        first = code;
    if (codes)
        codes->append(code);
    return codes == nullptr;
}

} // namespace

Reviewer::Reviewer(const ReviewConfig *config)
    : cfg(config)
{
}

// Rule order is sharpness, pitch, yaw, roll, eyes, glasses, mouth, mask. Returns true only when it
// stopped early.
bool Reviewer::faceAttrRules(const Fkit::StFaceAttr &face, QList<int> *codes, int &first) const
{
    if (face.sharpness < cfg->sharpness) {
        qDebug("sharp %d < %d", face.sharpness, cfg->sharpness);
        if (failed(ErrBlurred, codes, first))
            return true;
    }
    if (!cfg->pitch.contains(face.pitch)) {
        qDebug() << "pitch" << face.pitch << "out of range" << cfg->pitch;
        if (failed(ErrPitch, codes, first))
            return true;
    }
    if (!cfg->yaw.contains(face.yaw)) {
        qDebug() << "yaw" << face.yaw << "out of range" << cfg->yaw;
        if (failed(ErrYaw, codes, first))
            return true;
    }
    if (!cfg->roll.contains(face.roll)) {
        qDebug() << "roll" << face.roll << "out of range" << cfg->roll;
        if (failed(ErrRoll, codes, first))
            return true;
    }
    // failed runs only when the rule itself fails, so a passing rule records nothing.
    if (cfg->eyeOpen && !face.eyeOpen && failed(ErrEyeClosed, codes, first))
        return true;
    if (cfg->noGlass && face.glass && failed(ErrGlasses, codes, first))
        return true;
    if (cfg->mouthClose && face.mouthOpen && failed(ErrMouthOpen, codes, first))
        return true;
    if (cfg->noMask && face.mask && failed(ErrFeatureIncomplete, codes, first))
        return true;
    return false;
}

bool Reviewer::faceBoxRules(const Fkit::StFaceAttr &face, QList<int> *codes, int &first) const
{
    const int top = face.rect.top();
    const int width = face.rect.width();
    // y grows downward, so a top above the maximum means the head sits too low.
    if (top > cfg->top.max) {
        qDebug("face top %d > %d", top, cfg->top.max);
        if (failed(ErrHeadTooLow, codes, first))
            return true;
    }
    if (top < cfg->top.min) {
        qDebug("face top %d < %d", top, cfg->top.min);
        if (failed(ErrHeadTooHigh, codes, first))
            return true;
    }
    if (width > cfg->width.max) {
        qDebug("face width %d > %d", width, cfg->width.max);
        if (failed(ErrFaceTooWide, codes, first))
            return true;
    }
    if (width < cfg->width.min) {
        qDebug("face width %d < %d", width, cfg->width.min);
        if (failed(ErrFaceTooNarrow, codes, first))
            return true;
    }
    // Offset from the target photo's centre line, not the analysed image's.
    const int offset = face.rect.center().x() - cfg->imageSize.width() / 2;
    // Example: imageSize width 480 and face centre x 250 give an offset of 10, checked against
    // xMidOffset.
    if (!cfg->xMidOffset.contains(offset)) {
        qDebug() << "face xmid" << offset << "out of range" << cfg->xMidOffset;
        if (failed(ErrHeadNotCentred, codes, first))
            return true;
    }
    return false;
}

int Reviewer::checkFaceAttr(const Fkit::StFaceAttr &face) const
{
    int first = 0;
    faceAttrRules(face, nullptr, first);
    return first;
}

void Reviewer::checkFaceAttr(const Fkit::StFaceAttr &face, QList<int> &codes) const
{
    int first = 0;
    faceAttrRules(face, &codes, first);
}

int Reviewer::checkFaceBox(const Fkit::StFaceAttr &face) const
{
    int first = 0;
    faceBoxRules(face, nullptr, first);
    return first;
}

void Reviewer::checkFaceBox(const Fkit::StFaceAttr &face, QList<int> &codes) const
{
    int first = 0;
    faceBoxRules(face, &codes, first);
}

int Reviewer::checkFileSize(const QString &path) const
{
    const QFileInfo info(path);
    return checkFileBytes(info.exists() ? info.size() : 0);
}

int Reviewer::checkFileBytes(qint64 bytes) const
{
    // Whole KB, truncated: 1535 bytes is 1.49, which becomes 1 KB. A missing file counts as 0
    // bytes in checkFileSize.
    const qint64 kb = qint64(bytes / 1024.0);
    if (kb < cfg->fileSize.min)
        return ErrFileTooSmall;
    if (kb > cfg->fileSize.max)
        return ErrFileTooLarge;
    return 0;
}

int Reviewer::checkImageSize(int width, int height) const
{
    // 64-bit so that absurd sizes cannot wrap into the accepted band.
    const qint64 area = qint64(width) * height;
    const qint64 target = qint64(cfg->imageSize.width()) * cfg->imageSize.height();
    // With a target of 480 x 640 = 307200, exactly 307200 passes, anything more is too large, and
    // anything less is too small.
    if (area > kMaxPixels || area > target)
        return ErrImageTooLarge;
    if (area < target)
        return ErrImageTooSmall;
    return 0;
}

int Reviewer::runChecks(const Fkit::StFaceAttr &face, int stages, bool detail, QString &reasons,
                        const cv::Mat &img) const
{
    // Every rule of each selected stage runs and codes keep stage order. The returned code is the
    // first one, while reasons holds all their texts joined by commas.
    if (detail) {
        QList<int> codes;
        if (stages & AttrChecks)
            checkFaceAttr(face, codes);
        if (stages & BoxChecks)
            checkFaceBox(face, codes);
        if ((stages & BgCheck) && !checkBackground(img, face))
            codes.append(ErrBgColor);
        if (codes.isEmpty())
            return 0;
        QStringList texts;
        for (const int c : codes)
            texts << errorText(c);
        reasons = texts.join(QLatin1Char(','));
        return codes.first();
    }
    // In this mode a later stage runs only when every earlier one passed.
    int code = (stages & AttrChecks) ? checkFaceAttr(face) : 0;
    if (code == 0 && (stages & BoxChecks))
        code = checkFaceBox(face);
    if (code == 0 && (stages & BgCheck) && !checkBackground(img, face))
        code = ErrBgColor;
    return code;
}

bool Reviewer::checkBackground(const cv::Mat &img, const Fkit::StFaceAttr &face) const
{
    // A non-empty image that is not 8-bit three-channel fails the test outright.
    if (img.type() != CV_8UC3 && !img.empty())
        return false; // the reader always delivers BGR; anything else is no plain background
    const BgSquares sq = bgSquares(img.rows, img.cols, face.rect, cfg->score, cfg->cpos);
    // Example: a side of 20 needs 384 of 400 pixels to match the configured colour.
    const float need = float(sq.side * sq.side) * 0.96f;
    const BgColorMatcher matcher(cfg->color, cfg->ctype);
    for (const cv::Rect &r : sq.squares) {
        int count = 0;
        for (int y = r.y; y < r.y + r.height; ++y) {
            const cv::Vec3b *row = img.ptr<cv::Vec3b>(y);
            for (int x = r.x; x < r.x + r.width; ++x) {
                if (matcher.match(row[x], *cfg))
                    ++count;
            }
        }
        // One square below the threshold fails the whole test. With no squares the test passes.
        if (need > float(count))
            return false;
    }
    return true;
}

bool Reviewer::canSkipSeg(const cv::Mat &img, const Fkit::StFaceAttr &face) const
{
    // bSkipSegForce wins over bSkipSeg. With neither set, segmentation always runs.
    if (cfg->bSkipSegForce)
        return true;
    if (cfg->bSkipSeg)
        return checkBackground(img, face);
    return false;
}

QString Reviewer::bgcTmpPath(const QString &key) const
{
    // Example: tmpDir "/tmp" and key "k1" give "/tmp/k1_bgc.png". The suffix picks the encoder
    // when the picture is written.
    return QString("%1/%2_bgc.png").arg(cfg->tmpDir, key);
}

QString Reviewer::box1TmpPath(const QString &key) const
{
    return QString("%1/%2_box1.jpg").arg(cfg->tmpDir, key);
}

QString Reviewer::box2TmpPath(const QString &key) const
{
    return QString("%1/%2_box2.jpg").arg(cfg->tmpDir, key);
}

} // namespace FW
