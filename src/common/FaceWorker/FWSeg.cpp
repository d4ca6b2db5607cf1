#include "common/FaceWorker/FWSeg.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/ReadHelpers.h"

#include <QDebug>
#include <QFile>

#include <opencv2/imgcodecs.hpp>

#include <exception>

FWSeg::FWSeg() : FaceWorker(QString::fromLatin1(ServiceType::Seg)) {}

FWSeg::~FWSeg() = default;

void FWSeg::setConfig(const Settings &settings)
{
    m_settings = settings;
}

QByteArray FWSeg::work(const SockPackage &pkg)
{
    return serve<StReq_Seg>(*this, pkg);
}

StRep_Seg FWSeg::work(const StReq_Seg &req)
{
    // A name QColor does not know gives an invalid colour, whose channels read as 0 (black).
    Fkit::StSegConfig segConfig;
    segConfig.color = QColor(req.data.bgColor);

    int code = ErrOk;
    const QString &path = req.data.img;
    QString out = QStringLiteral("%1/%2.jpg").arg(m_settings.imgDir, req.key);

    // cvRead refuses what is not a regular file, so a FIFO never blocks this thread.
    cv::Mat image = FW::cvRead(path.toLocal8Bit().toStdString(), cv::IMREAD_COLOR);
    if (image.empty()) {
        code = ErrInvalidImage;
        qWarning() << "cv::imread failed" << path;
    } else {
        code = Fkit().seg(req.key, image, image, segConfig);
        if (code == ErrOk) {
            bool written = false;
            if (!m_settings.imgDir.isEmpty()) {
                try {
                    written = cv::imwrite(out.toLocal8Bit().toStdString(), image);
                } catch (const std::exception &e) {
                    qWarning() << "cv::imwrite failed" << e.what();
                }
            }
            if (!written) {
                code = ErrImageNotProduced;
                qWarning() << "cv::imwrite failed";
            }
        }
    }
    if (code != ErrOk) {
        // Also a file an earlier request with this key left behind, but never the caller's own photo.
        if (!m_settings.imgDir.isEmpty() && !(FW::fileId(path, true) == FW::fileId(out, false)))
            QFile::remove(out);
        out = path;
    }
    StRep_Seg rep(req.key, code);
    rep.data.imgFile = out;
    return rep;
}
