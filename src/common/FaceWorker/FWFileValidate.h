#pragma once

#include "common/FaceWorker/FaceWorker.h"
#include "common/protocol/Package.h"

#include <QString>
#include <xpack/json.h>

struct StReq_FileValidate : StReqPackage {
    struct Data {
        QString img; // path of the photo
        XPACK(img)
    } data;

    StReq_FileValidate() : StReqPackage(QString::fromLatin1(ServiceType::FileValidate)) {}

    XPACK_WITH_BASE(StReqPackage, data)
};

struct StRep_FileValidate : StRepPackage {
    struct Data {
        bool valid = false; // the file carries a valid photo signature
        XPACK(valid)
    } data;

    explicit StRep_FileValidate(const QString &key = QString(), int code = ErrOk)
        : StRepPackage(QString::fromLatin1(ServiceType::FileValidate), key, code)
    {
    }

    XPACK_WITH_BASE(StRepPackage, data)
};

// "FileValidate": whether a photo carries the system's own signature. An unsigned file is an
// ordinary answer (code 0, valid false), not a failure.
class FWFileValidate : public FaceWorker
{
    Q_OBJECT
public:
    FWFileValidate();
    ~FWFileValidate() override;

    QByteArray work(const SockPackage &pkg) override;
    StRep_FileValidate work(const StReq_FileValidate &req);
};
