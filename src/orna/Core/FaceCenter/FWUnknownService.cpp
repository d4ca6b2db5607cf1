/*
 * A worker named Unknown that answers every request with an invalid-request reply, echoing the
 * request's type and key.
 */
#include "orna/Core/FaceCenter/FWUnknownService.h"

#include "common/protocol/Package.h"

FWUnknownService::FWUnknownService() : FaceWorker(QStringLiteral("Unknown")) {}

FWUnknownService::~FWUnknownService() = default;

QByteArray FWUnknownService::work(const SockPackage &pkg)
{
    return xpack::json_encode(StRepPackage(pkg.type, pkg.key, ErrInvalidRequest));
}
