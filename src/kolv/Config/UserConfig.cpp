/*
 * Supplies the user.ini path and its output-folder default, both under the root the application
 * publishes, or under Documents/SELK/kolv when none is published.
 */
#include "kolv/Config/UserConfig.h"

#include "kolv/Config/WorkFolders.h"

#include <QDir>
#include <QStandardPaths>

namespace {

// The application's work root, else Documents/SELK/kolv.
QString workRoot()
{
    const QString root = WorkFolders::current().root;
    if (!root.isEmpty())
        return root;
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
    // An empty ImgDir property falls back to img below the same root that holds user.ini.
    QString imgDir = WorkFolders::current().img;
    if (imgDir.isEmpty())
        imgDir = workRoot() + "/img";
    load("User/OutPutDir", imgDir, notEmpty);
}
