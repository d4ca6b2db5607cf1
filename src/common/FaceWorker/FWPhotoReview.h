#pragma once

#include "common/FaceWorker/FaceWorker.h"
#include "common/FaceWorker/ReviewConfig.h"
#include "common/protocol/ReviewRecords.h"

// "PhotoReview": the whole review, answered with the finished photo or the reasons.
class FWPhotoReview : public ReviewFaceWorker
{
    Q_OBJECT
public:
    explicit FWPhotoReview(QObject *parent = nullptr);
    ~FWPhotoReview() override;

    QByteArray work(const SockPackage &pkg) override;
    bool writesKeyPhoto() const override { return true; }

    StRep_PhotoReview work(const StReq_PhotoReview &req);
};
