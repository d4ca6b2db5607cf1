/*
 * Binds the photo-signature calls to the key from the application configuration. It also lets a
 * test swap the review's signing step through a function-local static, which stays empty until
 * setSignStep is called.
 */
#include "common/FaceWorker/PhotoSign.h"

#include "kolv/Config/AppConfig.h"

namespace FW {

namespace {

SignStep &stepFn()
{
    static SignStep step;
    return step;
}

} // namespace

int sign(const QString &path)
{
    return sign(path, CAppConfig::instance().signKey());
}

int signData(QByteArray &jpeg)
{
    return signData(jpeg, CAppConfig::instance().signKey());
}

bool verify(const QString &path)
{
    return verify(path, CAppConfig::instance().signKey());
}

bool verifyData(const QByteArray &bytes)
{
    return verifyData(bytes, CAppConfig::instance().signKey());
}

int signOutput(QByteArray &jpeg)
{
    return stepFn() ? stepFn()(jpeg) : signData(jpeg);
}

void setSignStep(const SignStep &step)
{
    stepFn() = step;
}

} // namespace FW
