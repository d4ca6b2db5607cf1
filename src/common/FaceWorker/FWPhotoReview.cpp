/*
 * Runs the whole review for PhotoReview on a per-request configuration built from the request's
 * glasses, background colour and four flags. The reviewer's code, output file and detail then go
 * into the reply, alongside the source path.
 */
#include "common/FaceWorker/FWPhotoReview.h"

#include "common/FaceWorker/Reviewer.h"


FWPhotoReview::FWPhotoReview(QObject *parent)
    : ReviewFaceWorker(QString::fromLatin1(ServiceType::PhotoReview), parent)
{
}

FWPhotoReview::~FWPhotoReview() = default;

QByteArray FWPhotoReview::work(const SockPackage &pkg)
{
    return serve<StReq_PhotoReview>(*this, pkg);
}

StRep_PhotoReview FWPhotoReview::work(const StReq_PhotoReview &req)
{
    // A local copy, so these flags change nothing beyond this request.
    FW::ReviewConfig conf = requestConfig(req.data.glasses, req.data.bgColor);
    conf.bStretch = req.data.stretch;
    conf.bSkipVerify = req.data.skipValidate;
    conf.bBoxTmp = req.data.bBoxTmp;
    conf.bSkipSegForce = req.data.bSkipSegForce;

    FW::Reviewer reviewer(&conf);
    FW::Reviewer::ReviewInput in;
    in.img = req.data.img;
    in.key = req.key;
    in.detail = req.data.detail;
    const FW::Reviewer::ReviewOutput out = reviewer.review(in);

    StRep_PhotoReview rep(req.key, out.code);
    rep.data.imgFile = out.imgFile;
    rep.data.srcFile = req.data.img;
    rep.data.detail = out.detail;
    return rep;
}
