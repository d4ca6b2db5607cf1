#include "common/FaceWorker/PhotoSign.h"

#include "kolv/Config/AppConfig.h"

namespace FW {

int sign(const QString &path)
{
    return sign(path, CAppConfig::instance().signKey());
}

bool verify(const QString &path)
{
    return verify(path, CAppConfig::instance().signKey());
}

bool verifyData(const QByteArray &bytes)
{
    return verifyData(bytes, CAppConfig::instance().signKey());
}

} // namespace FW
