#pragma once

#include "common/FaceWorker/FaceWorker.h"
#include "common/FaceWorker/ReviewConfig.h"
#include "common/protocol/ReviewRecords.h"

// "PhotoDetect": the checks only, on the photo as it is; writes nothing.
class FWPhotoDetect : public ReviewFaceWorker
{
    Q_OBJECT
public:
    explicit FWPhotoDetect(QObject *parent = nullptr);
    ~FWPhotoDetect() override;

    QByteArray work(const SockPackage &pkg) override;

    StRep_PhotoDetect work(const StReq_PhotoDetect &req);
};
