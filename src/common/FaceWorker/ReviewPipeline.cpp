// The review pipeline: checks, background, framing, JPEG, density and signature, in this order.

#include "common/FaceWorker/Reviewer.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/JpegWriter.h"
#include "common/FaceWorker/PhotoSign.h"
#include "common/FaceWorker/ReadHelpers.h"
#include "common/FaceWorker/FWServiceUtil.h"
#include "common/protocol/ErrorCode.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>

namespace FW {

namespace {

constexpr int kOutputDpi = 300;

QString joinTexts(const QList<int> &codes)
{
    QStringList texts;
    for (const int c : codes)
        texts << errorText(c);
    return texts.join(QLatin1Char(','));
}

// The steps up to the signature; the first failing step returns its code.
int runSteps(const Reviewer &r, const Reviewer::ReviewInput &in, const QString &outPath, QString &workPath,
             bool &tmpMade, QString &detail)
{
    const ReviewConfig *cfg = r.cfg;
    if (in.img.isEmpty() || !QFileInfo::exists(in.img)) {
        qWarning() << errorText(ErrFileMissing) << in.img;
        return ErrFileMissing;
    }
    // A FIFO, device or folder is never opened: it could block this thread.
    if (!isRegularFile(in.img)) {
        qWarning() << "not a regular file" << in.img;
        return ErrInvalidImage;
    }
    if (!isStdioReadable(in.img)) {
        const QString tmp = tmpFileName(in.img, cfg->tmpDir);
        if (!QFile::copy(in.img, tmp)) {
            qWarning() << "Copy file failed from" << in.img << "to" << tmp;
            return ErrInvalidImage;
        }
        workPath = tmp;
        tmpMade = true;
        qDebug() << "use tmp file" << tmp;
    }

    if (!cfg->bSkipVerify && verify(workPath)) {
        qInfo() << "verified" << in.img;
        // The caller's photo already is the output: removing it first would lose it.
        if (fileId(in.img, true) == fileId(outPath, false))
            return 0;
        // The copy replaces an older photo of the same key and must succeed.
        if (QFileInfo::exists(outPath) || QFileInfo(outPath).isSymLink())
            QFile::remove(outPath);
        if (!QFile::copy(workPath, outPath)) {
            qWarning() << "Copy file failed from" << workPath << "to" << outPath;
            return ErrImageNotProduced;
        }
        return 0;
    }

    cv::Mat img = cvRead(QFile::encodeName(workPath).toStdString(), 1);
    if (img.empty()) {
        qWarning() << "cv::imread failed" << in.img;
        return ErrInvalidImage;
    }

    reduceToPixelCap(img);

    Fkit fkit;
    QList<Fkit::StFaceAttr> faces;
    int code = fkit.getAttr(in.key, img, cfg->confidence, faces);
    if (code != 0)
        return code;
    if (faces.isEmpty()) // the adapter promises a face with 0; never index an empty list
        return ErrNoFace;
    if (faces.size() >= 2) {
        qWarning() << errorText(ErrMultiFace);
        return ErrMultiFace;
    }
    Fkit::StFaceAttr face = faces.first();

    // The checks in the request's mode: every failing reason (detail) or the first one.
    auto check = [&](bool withBox) {
        if (in.detail) {
            QList<int> codes;
            r.checkFaceAttr(face, codes);
            if (withBox)
                r.checkFaceBox(face, codes);
            if (codes.isEmpty())
                return 0;
            detail = joinTexts(codes);
            return codes.first();
        }
        int c = r.checkFaceAttr(face);
        if (c == 0 && withBox)
            c = r.checkFaceBox(face);
        return c;
    };

    code = check(false);
    if (code != 0)
        return code;

    if (!cfg->bStretch && img.cols < cfg->imageSize.width()) {
        qWarning() << "image width:" << img.cols << "smaller than" << cfg->imageSize.width();
        return ErrImageTooSmall;
    }

    if (cfg->bBoxTmp)
        r.saveCheckBgTmpImg(face, img, r.bgcTmpPath(in.key));

    bool segmented = false;
    if (r.canSkipSeg(img, face)) {
        qDebug() << "skip seg";
    } else {
        segmented = true;
        Fkit::StSegConfig segConfig;
        segConfig.color = cfg->color;
        code = fkit.seg(in.key, img, img, segConfig);
        if (code != 0)
            return code;
        if (cfg->bSegTwice) {
            code = fkit.seg(in.key, img, img, segConfig);
            if (code != 0)
                return code;
        }
    }

    if (cfg->bBoxTmp)
        r.saveBoxTmpImg(img, r.box1TmpPath(in.key), face.rect);

    bool framed = false;
    if (cfg->bRoiEnable) {
        framed = true;
        code = r.roi3(face, img, img);
        if (code != 0)
            return code;
    }

    if (segmented || framed) {
        faces.clear();
        code = fkit.getAttr(in.key, img, cfg->confidence, faces);
        if (code != 0)
            return code;
        if (faces.isEmpty())
            return ErrNoFace;
        face = faces.first();
        if (cfg->bBoxTmp)
            r.saveBoxTmpImg(img, r.box2TmpPath(in.key), face.rect);
    }

    code = check(true);
    if (code != 0)
        return code;

    code = saveJpegWithFileSize(img, outPath, cfg->fileSize);
    if (code != 0) {
        qWarning() << "save failed" << errorText(code);
        return code;
    }
    setJpegDpi(outPath, kOutputDpi);
    return sign(outPath);
}

} // namespace

Reviewer::ReviewOutput Reviewer::review(const ReviewInput &in)
{
    ReviewOutput out;
    const QString outPath = QStringLiteral("%1/%2.jpg").arg(cfg->outputDir, in.key);
    out.imgFile = outPath;
    QString workPath = in.img;
    bool tmpMade = false;
    int &code = out.code;
    // The caller's photo may lie at the output path itself; a failure must not delete it.
    const FileId input = fileId(in.img, true);

    try {
        code = runSteps(*this, in, outPath, workPath, tmpMade, out.detail);
    } catch (const std::exception &e) {
        // No library exception may end the worker: the request fails and cleans up.
        code = ErrImageNotProduced;
        out.detail.clear();
        qCritical() << "review failed" << in.key << e.what();
    } catch (...) {
        code = ErrImageNotProduced;
        out.detail.clear();
        qCritical() << "review failed" << in.key;
    }

    if (code != 0) {
        if (!(input == fileId(outPath, false)))
            QFile::remove(outPath);
        out.imgFile = in.img;
        if (out.detail.isEmpty())
            out.detail = errorText(code);
    }
    if (tmpMade) {
        qDebug() << "remove tmp file" << workPath;
        QFile::remove(workPath);
    }
    return out;
}

} // namespace FW
