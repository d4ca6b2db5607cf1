// The review pipeline: checks, background, framing, JPEG, density and signature, in this order.

#include "common/FaceWorker/Reviewer.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/JpegWriter.h"
#include "common/FaceWorker/PhotoSign.h"
#include "common/FaceWorker/FWServiceUtil.h"
#include "common/Photo/PhotoInput.h"
#include "common/protocol/ReplacingFile.h"
#include "common/protocol/ErrorCode.h"
#include "common/protocol/LogText.h"

#include <QDebug>
#include <QFile>
#include <QStringList>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>

namespace FW {

namespace {

constexpr int kOutputDpi = 300;

// Writes the photo's bytes as the output photo, replacing an older photo of the same key.
bool writeCopy(const QByteArray &bytes, const QString &from, const QString &outPath)
{
    if (replaceFile(outPath, bytes))
        return true;
    qWarning() << "Copy file failed from" << logText(from) << "to" << outPath;
    return false;
}

// The steps up to the signature; the first failing step returns its code.
int runSteps(const Reviewer &r, const Reviewer::ReviewInput &in, const QString &outPath, QString &detail)
{
    const ReviewConfig *cfg = r.cfg;
    PhotoInput photo(in.img);
    int code = photo.open();
    if (code == 0)
        code = photo.copyWhenUnopenable(cfg->tmpDir);
    if (code != 0)
        return code;

    if (!cfg->bSkipVerify && verifyData(photo.exifData())) {
        qInfo() << "verified" << logText(in.img);
        // The caller's photo already is the output: removing it first would lose it.
        if (photo.fileId() == fileId(outPath, false))
            return 0;
        // The copy replaces an older photo of the same key and must succeed.
        return writeCopy(photo.bytes(), in.img, outPath) ? 0 : ErrImageNotProduced;
    }

    cv::Mat img;
    code = photo.decode(img);
    if (code != 0)
        return code;

    reduceToPixelCap(img);

    Fkit fkit;
    QList<Fkit::StFaceAttr> faces;
    code = fkit.getAttr(in.key, img, cfg->confidence, faces);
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
    auto check = [&](int stages) { return r.runChecks(face, stages, in.detail, detail); };

    code = check(Reviewer::AttrChecks);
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
        code = r.segment(fkit, in.key, img);
        if (code != 0)
            return code;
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

    code = check(Reviewer::AttrChecks | Reviewer::BoxChecks);
    if (code != 0)
        return code;

    // Density and signature go into the encoded bytes; the output is written once, complete,
    // replacing whatever stands at its path. No file is opened again by its name.
    QByteArray jpeg;
    code = encodeJpegWithFileSize(img, cfg->fileSize, jpeg, outPath);
    if (code != 0) {
        qWarning() << "save failed" << errorText(code);
        return code;
    }
    setJpegDpi(jpeg, kOutputDpi);
    code = signOutput(jpeg);
    if (code != 0)
        return code;
    if (!replaceFile(outPath, jpeg)) {
        qWarning() << "write file failed" << outPath;
        return ErrImageNotProduced;
    }
    return 0;
}

} // namespace

int Reviewer::segment(Fkit &fkit, const QString &key, cv::Mat &img) const
{
    Fkit::StSegConfig segConfig;
    segConfig.color = cfg->color;
    int code = fkit.seg(key, img, img, segConfig);
    if (code == 0 && cfg->bSegTwice)
        code = fkit.seg(key, img, img, segConfig);
    return code;
}

Reviewer::ReviewOutput Reviewer::review(const ReviewInput &in)
{
    ReviewOutput out;
    const QString outPath = QStringLiteral("%1/%2.jpg").arg(cfg->outputDir, in.key);
    out.imgFile = outPath;
    int &code = out.code;
    // The caller's photo may lie at the output path itself; a failure must not delete it.
    const FileId input = fileId(in.img, true);

    try {
        code = runSteps(*this, in, outPath, out.detail);
    } catch (const std::exception &e) {
        // No library exception may end the worker: the request fails and cleans up.
        code = ErrImageNotProduced;
        out.detail.clear();
        qCritical() << "review failed" << logText(in.key) << e.what();
    } catch (...) {
        code = ErrImageNotProduced;
        out.detail.clear();
        qCritical() << "review failed" << logText(in.key);
    }

    if (code != 0) {
        if (!(input == fileId(outPath, false)))
            QFile::remove(outPath);
        out.imgFile = in.img;
        if (out.detail.isEmpty())
            out.detail = errorText(code);
    }
    return out;
}

} // namespace FW
