#include "common/FaceWorker/FWFileValidate.h"

#include "common/FaceWorker/PhotoSign.h"
#include "common/Photo/PhotoInput.h"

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
    FW::PhotoInput photo(req.data.img);
    code = photo.open();
    if (code == ErrOk)
        valid = FW::verifyData(photo.exifData()); // the mark lives only in our own JPEGs
    else if (code == ErrInvalidImage)
        code = ErrOk; // something stands at the path that we cannot read (a FIFO, a folder, a device, a
                      // file without read access): it carries no signature we can vouch for, unsigned

    StRep_FileValidate rep(req.key, code);
    rep.data.valid = valid;
    return rep;
}
