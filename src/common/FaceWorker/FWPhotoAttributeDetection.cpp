/*
 * Measures one photo for the PhotoAttributeDetection service. measure opens and decodes the photo,
 * asks the face kit for the attributes of its single face, segments the background unless the
 * reviewer allows a skip, and finds the body top. Each step fills its reply fields as it goes, and
 * the first failing step ends the run with its code, so the reply keeps everything measured before
 * the failure. work sets the file suffix first and stores the returned code.
 */
#include "common/FaceWorker/FWPhotoAttributeDetection.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/FWServiceUtil.h"
#include "common/FaceWorker/Framing.h"
#include "common/Photo/PhotoInput.h"
#include "common/FaceWorker/Reviewer.h"

#include <QDebug>
#include <QFileInfo>

#include <cmath>
#include <limits>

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

// Measures into rep; returns the code.
int measure(const FW::ReviewConfig &cfg, FW::PhotoInput &photo, const QString &key,
            StRep_PhotoAttributeDetection::Data &d)
{
    int code = photo.open();
    // Known from the descriptor also for a file too large to read; held at the field's largest
    // where a sparse file of terabytes would not fit it.
    const float kb = std::ceil(static_cast<float>(photo.size()) / 1024.0f);
    // The guard stands at 2^31, the first float past int's range; for example, 1500 bytes give
    // ceil(1.46) = 2 KB.
    d.fileSizeKB = kb < 2147483648.0f ? static_cast<int>(kb) : std::numeric_limits<int>::max();
    cv::Mat image;
    if (code == 0)
        code = photo.copyWhenUnopenable(cfg.tmpDir);
    if (code == 0)
        code = photo.decode(image);
    if (code != 0)
        return code;
    // The dimensions are stored before the pixel-cap test, so an oversized photo still reports its
    // size together with ErrImageTooLarge.
    d.imageHeight = image.rows;
    d.imageWidth = image.cols;
    if (static_cast<qint64>(image.rows) * image.cols > FW::kPixelCap)
        return ErrImageTooLarge;

    Fkit fkit;
    QList<Fkit::StFaceAttr> faces;
    code = fkit.getAttr(key, image, cfg.confidence, faces);
    if (code != ErrOk)
        return code;
    if (faces.isEmpty()) // the adapter promises a face with 0; never index an empty list
        return ErrNoFace;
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
    // Integer halving: a 401-pixel-wide image with the face centre at x 210 gives 210 - 200 = 10,
    // and a face left of centre gives a negative value.
    d.xMidOffset = face.rect.center().x() - d.imageWidth / 2;

    const FW::Reviewer reviewer(&cfg);
    if (reviewer.canSkipSeg(image, face)) {
        qDebug() << "skip seg";
    } else {
        if (cfg.bBoxTmp)
            reviewer.saveCheckBgTmpImg(face, image, reviewer.bgcTmpPath(key));
        code = reviewer.segment(fkit, key, image);
        if (code != ErrOk)
            return code;
    }
    if (cfg.bBoxTmp)
        reviewer.saveBoxTmpImg(image, reviewer.box1TmpPath(key), face.rect);
    // Found on the image after segmentation or its skip, with the configured background colour and
    // colour test.
    d.bodyTop = FW::findBodyRect(image, cfg.color, cfg.ctype).top();
    return ErrOk;
}

} // namespace

StRep_PhotoAttributeDetection FWPhotoAttributeDetection::work(const StReq_PhotoAttributeDetection &req)
{
    StRep_PhotoAttributeDetection rep(req.key);
    // Set before measuring, so it is reported even when the file cannot be opened.
    rep.data.format = QFileInfo(req.data.img).suffix();
    // The photo's temp copy goes with it, also when the analysis throws.
    FW::PhotoInput photo(req.data.img);
    const int code = measure(cfg, photo, req.key, rep.data);
    rep.setCode(code);
    return rep;
}
