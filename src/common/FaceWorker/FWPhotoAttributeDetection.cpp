#include "common/FaceWorker/FWPhotoAttributeDetection.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/FWServiceUtil.h"
#include "common/FaceWorker/Framing.h"
#include "common/FaceWorker/ReadHelpers.h"
#include "common/FaceWorker/Reviewer.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>

#include <cmath>

FWPhotoAttributeDetection::FWPhotoAttributeDetection()
    : ReviewFaceWorker(QString::fromLatin1(ServiceType::PhotoAttributeDetection))
{
}

FWPhotoAttributeDetection::~FWPhotoAttributeDetection() = default;

QByteArray FWPhotoAttributeDetection::work(const SockPackage &pkg)
{
    return serve<StReq_PhotoAttributeDetection>(*this, pkg);
}

namespace {

// Measures into rep; returns the code. tmp names a temporary copy once one is made.
int measure(const FW::ReviewConfig &cfg, const QString &img, const QString &key, QString &tmp,
            StRep_PhotoAttributeDetection::Data &d)
{
    // A FIFO, a device or a folder counts as missing: nothing may block this thread.
    if (!FW::isRegularFile(img)) {
        qWarning() << errorText(ErrFileMissing) << img;
        return ErrFileMissing;
    }
    QString path = img;
    if (!FW::isStdioReadable(img)) {
        tmp = FW::tmpFileName(img, cfg.tmpDir);
        QFile::copy(img, tmp);
        path = tmp;
        qDebug() << "use tmp file" << tmp;
    }
    cv::Mat image = FW::cvRead(path.toLocal8Bit().toStdString(), cv::IMREAD_COLOR);
    if (image.empty()) {
        qWarning() << "cv::imread failed" << img;
        return ErrInvalidImage;
    }
    d.imageHeight = image.rows;
    d.imageWidth = image.cols;
    if (static_cast<qint64>(image.rows) * image.cols > FW::kPixelCap)
        return ErrImageTooLarge;

    Fkit fkit;
    QList<Fkit::StFaceAttr> faces;
    int code = fkit.getAttr(key, image, cfg.confidence, faces);
    if (code != ErrOk)
        return code;
    if (faces.size() > 1) {
        qWarning() << errorText(ErrMultiFace);
        return ErrMultiFace;
    }
    const Fkit::StFaceAttr face = faces.first();
    d.sharpness = face.sharpness;
    d.pitch = face.pitch;
    d.yaw = face.yaw;
    d.roll = face.roll;
    d.eyeOpen = face.eyeOpen;
    d.mouthClose = !face.mouthOpen;
    d.noGlass = !face.glass;
    d.faceTop = face.rect.top();
    d.faceWidth = face.rect.width();
    d.xMidOffset = face.rect.center().x() - d.imageWidth / 2;

    const FW::Reviewer reviewer(&cfg);
    if (reviewer.canSkipSeg(image, face)) {
        qDebug() << "skip seg";
    } else {
        if (cfg.bBoxTmp)
            reviewer.saveCheckBgTmpImg(face, image, reviewer.bgcTmpPath(key));
        Fkit::StSegConfig segConfig;
        segConfig.color = cfg.color;
        code = fkit.seg(key, image, image, segConfig);
        if (code != ErrOk)
            return code;
        if (cfg.bSegTwice) {
            code = fkit.seg(key, image, image, segConfig);
            if (code != ErrOk)
                return code;
        }
    }
    if (cfg.bBoxTmp)
        reviewer.saveBoxTmpImg(image, reviewer.box1TmpPath(key), face.rect);
    d.bodyTop = FW::findBodyRect(image, cfg.color, cfg.ctype).top();
    return ErrOk;
}

} // namespace

StRep_PhotoAttributeDetection FWPhotoAttributeDetection::work(const StReq_PhotoAttributeDetection &req)
{
    StRep_PhotoAttributeDetection rep(req.key);
    const QString &img = req.data.img;
    const QFileInfo info(img);
    rep.data.format = info.suffix();
    if (FW::isRegularFile(img))
        rep.data.fileSizeKB = static_cast<int>(std::ceil(static_cast<float>(info.size()) / 1024.0f));

    QString tmp;
    int code = ErrOk;
    try {
        code = measure(cfg, img, req.key, tmp, rep.data);
    } catch (...) {
        // The face-analysis thread answers for the request; the copy must not stay behind.
        if (!tmp.isEmpty())
            QFile::remove(tmp);
        throw;
    }
    if (!tmp.isEmpty()) {
        qDebug() << "remove tmp file" << tmp;
        QFile::remove(tmp);
    }
    rep.setCode(code);
    return rep;
}
