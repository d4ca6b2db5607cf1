/*
 * Two services built on the face kit. GetFeature reads a photo, shrinks it to the pixel cap and
 * returns the kit's feature bytes as hex text. CompFeature turns two such hex texts back into
 * bytes and returns the kit's score as text. Each typed work puts the kit's code into its reply.
 */
#include "common/FaceWorker/FWFeature.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/FWServiceUtil.h"
#include "common/Photo/PhotoInput.h"

#include <QDebug>


FWGetFeature::FWGetFeature() : FaceWorker(QString::fromLatin1(ServiceType::GetFeature)) {}

FWGetFeature::~FWGetFeature() = default;

QByteArray FWGetFeature::work(const SockPackage &pkg)
{
    return serve<StReq_GetFeature>(*this, pkg);
}

StRep_GetFeature FWGetFeature::work(const StReq_GetFeature &req)
{
    int code = 0;
    QByteArray feature;
    cv::Mat image;
    // A failed read skips the kit, and its code goes into the reply unchanged.
    code = FW::PhotoInput(req.data.img).read(image);
    if (code == ErrOk) {
        FW::reduceToPixelCap(image);
        code = Fkit().getFeature(req.key, image, feature);
    }
    StRep_GetFeature rep(req.key, code);
    if (code == ErrOk)
        rep.data.featureStr = QString::fromLatin1(feature.toHex());
    return rep;
}

FWCompFeature::FWCompFeature() : FaceWorker(QString::fromLatin1(ServiceType::CompFeature)) {}

FWCompFeature::~FWCompFeature() = default;

QByteArray FWCompFeature::work(const SockPackage &pkg)
{
    return serve<StReq_CompFeature>(*this, pkg);
}

StRep_CompFeature FWCompFeature::work(const StReq_CompFeature &req)
{
    double score = 0.0;
    const QByteArray f1 = QByteArray::fromHex(req.data.feature1.toLatin1());
    const QByteArray f2 = QByteArray::fromHex(req.data.feature2.toLatin1());
    const int code = Fkit().compFeature(req.key, f1, f2, score);
    StRep_CompFeature rep(req.key, code);
    // The score is written whatever the code is; it starts from 0.0.
    rep.data.score = QString::number(score, 'g', 6);
    return rep;
}
