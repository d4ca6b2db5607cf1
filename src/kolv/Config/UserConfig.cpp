#include "kolv/Config/UserConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace {

// The work root: the application property TmpDir, else Documents/SELK/kolv.
QString workRoot()
{
    if (QCoreApplication::instance()) {
        const QString root = qApp->property("TmpDir").toString();
        if (!root.isEmpty())
            return root;
    }
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv";
}

} // namespace

CUserConfig& CUserConfig::instance()
{
    static CUserConfig config;
    return config;
}

QString CUserConfig::defaultFilePath()
{
    return QString("%1/user.ini").arg(workRoot());
}

void CUserConfig::loadDefaults()
{
    QString imgDir;
    if (QCoreApplication::instance())
        imgDir = qApp->property("ImgDir").toString();
    if (imgDir.isEmpty())
        imgDir = workRoot() + "/img";
    load("User/OutPutDir", imgDir, notEmpty);
}
