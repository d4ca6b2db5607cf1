/*
 * Keeps the work folders and the batch flag as dynamic properties of the application object, so
 * all parts share them; without an application object, reads give empty values and writes are
 * dropped.
 */
#include "kolv/Config/WorkFolders.h"

#include <QCoreApplication>
#include <QVariant>

namespace {

const char kRoot[] = "TmpDir";
const char kLog[] = "LogDir";
const char kImg[] = "ImgDir";
const char kMulti[] = "IsMulti";

QVariant appProperty(const char *name)
{
    return QCoreApplication::instance() ? QCoreApplication::instance()->property(name) : QVariant();
}

void setAppProperty(const char *name, const QVariant &value)
{
    if (QCoreApplication::instance())
        QCoreApplication::instance()->setProperty(name, value);
}

} // namespace

WorkFolders WorkFolders::current()
{
    const QString root = appProperty(kRoot).toString();
    // The cache folder derives from root alone, empty when no root is set: root "/w" gives
    // "/w/cache".
    return {root, appProperty(kLog).toString(), appProperty(kImg).toString(),
            root.isEmpty() ? QString() : root + QStringLiteral("/cache")};
}

WorkFolders WorkFolders::under(const QString &root)
{
    return {root, root + QStringLiteral("/log"), root + QStringLiteral("/img"), root + QStringLiteral("/cache")};
}

void WorkFolders::publish() const
{
    // The cache folder is not published; current() derives it from root.
    setAppProperty(kRoot, root);
    setAppProperty(kLog, log);
    setAppProperty(kImg, img);
}

bool isBatchEdition()
{
    return appProperty(kMulti).toBool();
}

void setBatchEdition(bool on)
{
    setAppProperty(kMulti, on);
}
