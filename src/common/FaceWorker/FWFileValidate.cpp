#include "common/FaceWorker/FWFileValidate.h"

#include "common/FaceWorker/PhotoSign.h"
#include "common/Photo/PhotoInput.h"

#include <QDebug>
#include <QFileInfo>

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
    FW::PhotoInput photo(req.data.img);
    code = photo.open();
    if (code == ErrOk)
        valid = FW::verifyData(photo.exifData()); // the mark lives only in our own JPEGs
    else if (code == ErrInvalidImage && QFileInfo(req.data.img).isFile())
        code = ErrOk; // a regular file we cannot read carries no signature we can vouch for: unsigned

    StRep_FileValidate rep(req.key, code);
    rep.data.valid = valid;
    return rep;
}
