#include "common/FaceWorker/FWSeg.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/FWServiceUtil.h"
#include "common/Photo/PhotoInput.h"
#include "common/protocol/ReplacingFile.h"
#include "common/protocol/LogText.h"

#include <QDebug>
#include <QFile>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <exception>

namespace {

// The output keeps the photo's own size; a photo above the pixel cap is segmented on a reduced
// copy and the kit's mask, scaled back up, blends the photo over the colour.
int segAtPixelCap(const QString &key, cv::Mat &image, const Fkit::StSegConfig &config)
{
    cv::Mat small = image;
    if (!FW::reduceToPixelCap(small))
        return Fkit().seg(key, image, image, config);
    cv::Mat mask;
    const int code = Fkit().seg(key, small, small, config, &mask);
    if (code != ErrOk)
        return code;
    cv::Mat alpha;
    mask.convertTo(alpha, CV_8U, 255.0);
    small.release();
    mask.release();
    cv::resize(alpha, alpha, image.size(), 0, 0, cv::INTER_LINEAR);
    const cv::Vec3b bg(cv::saturate_cast<uchar>(config.color.blue()), cv::saturate_cast<uchar>(config.color.green()),
                       cv::saturate_cast<uchar>(config.color.red()));
    for (int y = 0; y < image.rows; ++y) {
        cv::Vec3b *px = image.ptr<cv::Vec3b>(y);
        const uchar *a = alpha.ptr<uchar>(y);
        for (int x = 0; x < image.cols; ++x)
            for (int c = 0; c < 3; ++c)
                px[x][c] = static_cast<uchar>((px[x][c] * a[x] + bg[c] * (255 - a[x]) + 127) / 255);
    }
    return ErrOk;
}

} // namespace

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

    cv::Mat image;
    code = FW::PhotoInput(path).read(image);
    if (code != ErrOk) {
        code = ErrInvalidImage; // a missing photo too
        qWarning() << "cv::imread failed" << logText(path);
    } else {
        code = segAtPixelCap(req.key, image, segConfig);
        if (code == ErrOk) {
            bool written = false;
            if (!m_settings.imgDir.isEmpty()) {
                try {
                    // The image library's default JPEG, replacing whatever stands at the path.
                    std::vector<uchar> jpeg;
                    written = cv::imencode(".jpg", image, jpeg) && FW::replaceFile(out, jpeg);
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
