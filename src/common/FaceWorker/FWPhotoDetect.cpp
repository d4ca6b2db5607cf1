#include "common/FaceWorker/FWPhotoDetect.h"

#include "common/FaceKit/Fkit.h"
#include "common/Photo/PhotoInput.h"
#include "common/FaceWorker/Reviewer.h"
#include "common/protocol/LogText.h"

#include <QDebug>

#include <exception>

namespace {

// All checks in order; the first failing code, with every reason in detail mode.
int detect(const FW::Reviewer &reviewer, const StReq_PhotoDetect &req, QString &reasons)
{
    FW::PhotoInput photo(req.data.img);
    const int opened = photo.open();
    // The file-size check comes first, also for a regular file too large to read.
    if (opened != 0 && !photo.fileId().valid)
        return opened;
    int code = reviewer.checkFileBytes(photo.size());
    if (code != 0) {
        qWarning() << errorText(code);
        return code;
    }
    if (opened != 0)
        return opened;
    // A failed copy shows as the read failure.
    cv::Mat image;
    code = photo.copyWhenUnopenable(reviewer.cfg->tmpDir);
    if (code == 0)
        code = photo.decode(image);
    if (code != 0)
        return code;
    // Also keeps anything above the pixel cap away from the face analysis.
    code = reviewer.checkImageSize(image.cols, image.rows);
    if (code != 0) {
        qWarning().noquote().nospace() << errorText(code) << ", " << image.cols << "x" << image.rows;
        return code;
    }
    Fkit fkit;
    QList<Fkit::StFaceAttr> faces;
    code = fkit.getAttr(req.key, image, reviewer.cfg->confidence, faces);
    if (code != 0)
        return code;
    if (faces.isEmpty())
        return ErrNoFace;
    if (faces.size() >= 2) {
        qWarning() << errorText(ErrMultiFace);
        return ErrMultiFace;
    }
    using R = FW::Reviewer;
    return reviewer.runChecks(faces.first(), R::AttrChecks | R::BoxChecks | R::BgCheck, req.data.detail, reasons,
                              image);
}

} // namespace

FWPhotoDetect::FWPhotoDetect(QObject *parent)
    : ReviewFaceWorker(QString::fromLatin1(ServiceType::PhotoDetect), parent)
{
}

FWPhotoDetect::~FWPhotoDetect() = default;

QByteArray FWPhotoDetect::work(const SockPackage &pkg)
{
    return serve<StReq_PhotoDetect>(*this, pkg);
}

StRep_PhotoDetect FWPhotoDetect::work(const StReq_PhotoDetect &req)
{
    const FW::ReviewConfig conf = requestConfig(req.data.glasses, req.data.bgColor);
    const FW::Reviewer reviewer(&conf);

    QString reasons;
    int code = 0;
    try {
        code = detect(reviewer, req, reasons);
    } catch (const std::exception &e) {
        // No library exception may end the worker.
        code = ErrImageNotProduced;
        reasons.clear();
        qCritical() << "detect failed" << logText(req.key) << e.what();
    } catch (...) {
        code = ErrImageNotProduced;
        reasons.clear();
        qCritical() << "detect failed" << logText(req.key);
    }
    if (code != 0 && reasons.isEmpty())
        reasons = errorText(code);

    StRep_PhotoDetect rep(req.key, code);
    rep.data.detail = reasons;
    return rep;
}
