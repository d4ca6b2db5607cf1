#include "common/FaceWorker/FWFileValidate.h"

#include "common/FaceWorker/PhotoSign.h"
#include "common/FaceWorker/ReadHelpers.h"

#include <QDebug>

FWFileValidate::FWFileValidate() : FaceWorker(QString::fromLatin1(ServiceType::FileValidate)) {}

FWFileValidate::~FWFileValidate() = default;

QByteArray FWFileValidate::work(const SockPackage &pkg)
{
    return serve<StReq_FileValidate>(*this, pkg);
}

StRep_FileValidate FWFileValidate::work(const StReq_FileValidate &req)
{
    int code = ErrOk;
    bool valid = false;
    const QString &img = req.data.img;
    // A FIFO or a device is never opened: it counts as missing.
    if (!FW::isRegularFile(img)) {
        code = ErrFileMissing;
        qWarning() << errorText(code) << img;
    } else {
        valid = FW::verify(img);
    }
    StRep_FileValidate rep(req.key, code);
    rep.data.valid = valid;
    return rep;
}
