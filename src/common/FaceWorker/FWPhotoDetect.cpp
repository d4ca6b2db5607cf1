#include "common/FaceWorker/FWPhotoDetect.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/ReadHelpers.h"
#include "common/FaceWorker/Reviewer.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <exception>

namespace {

// All checks in order; the first failing code, with every reason in detail mode.
int detect(const FW::Reviewer &reviewer, const StReq_PhotoDetect &req, QString &reasons, QString &tmpPath)
{
    const QString &img = req.data.img;
    if (img.isEmpty() || !QFileInfo::exists(img)) {
        qWarning() << errorText(ErrFileMissing) << img;
        return ErrFileMissing;
    }
    // A FIFO, device or folder is never opened: it could block this thread.
    if (!FW::isRegularFile(img)) {
        qWarning() << "not a regular file" << img;
        return ErrInvalidImage;
    }
    int code = reviewer.checkFileSize(img);
    if (code != 0) {
        qWarning() << errorText(code);
        return code;
    }
    QString readPath = img;
    if (!FW::isStdioReadable(img)) {
        readPath = FW::tmpFileName(img, reviewer.cfg->tmpDir);
        // A failed copy shows as the read failure below; only a made copy is removed later.
        if (QFile::copy(img, readPath))
            tmpPath = readPath;
        qDebug() << "use tmp file" << readPath;
    }
    const cv::Mat image = FW::cvRead(QFile::encodeName(readPath).toStdString(), 1);
    if (image.empty()) {
        qWarning() << "cv::imread failed" << img;
        return ErrInvalidImage;
    }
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
    const Fkit::StFaceAttr &face = faces.first();
    if (req.data.detail) {
        QList<int> codes;
        reviewer.checkFaceAttr(face, codes);
        reviewer.checkFaceBox(face, codes);
        if (!reviewer.checkBackground(image, face))
            codes.append(ErrBgColor);
        if (codes.isEmpty())
            return 0;
        QStringList texts;
        for (const int c : codes)
            texts << errorText(c);
        reasons = texts.join(QLatin1Char(','));
        return codes.first();
    }
    code = reviewer.checkFaceAttr(face);
    if (code == 0)
        code = reviewer.checkFaceBox(face);
    if (code == 0 && !reviewer.checkBackground(image, face))
        code = ErrBgColor;
    return code;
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
    QString tmpPath;
    int code = 0;
    try {
        code = detect(reviewer, req, reasons, tmpPath);
    } catch (const std::exception &e) {
        // No library exception may end the worker.
        code = ErrImageNotProduced;
        reasons.clear();
        qCritical() << "detect failed" << req.key << e.what();
    } catch (...) {
        code = ErrImageNotProduced;
        reasons.clear();
        qCritical() << "detect failed" << req.key;
    }
    if (code != 0 && reasons.isEmpty())
        reasons = errorText(code);
    if (!tmpPath.isEmpty()) {
        qDebug() << "remove tmp file" << tmpPath;
        QFile::remove(tmpPath);
    }

    StRep_PhotoDetect rep(req.key, code);
    rep.data.detail = reasons;
    return rep;
}
