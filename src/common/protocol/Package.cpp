/*
 * Builds request and reply envelopes: requests fill in a missing key, and replies keep msg in step
 * with code.
 */
#include "common/protocol/Package.h"

#include <QUuid>

StReqPackage::StReqPackage(const QString& type, const QString& key)
    : type(type)
    , key(key.isEmpty() ? newKey() : key)
{
}

QString StReqPackage::newKey()
{
    QString text = QUuid::createUuid().toString().toLower();
    text.remove(QLatin1Char('-'));
    // Drops the braces that QUuid's default text puts around the 32 hex digits once the dashes are
    // gone.
    return text.mid(1, text.size() - 2);
}

StRepPackage::StRepPackage(const QString& type, const QString& key, int code)
    : type(type)
    , key(key)
{
    setCode(code);
}

void StRepPackage::setCode(int c)
{
    code = c;
    // Every code change goes through here, so msg always matches code.
    msg = errorText(c);
}
