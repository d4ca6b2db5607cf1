#include "common/protocol/LocalName.h"

#include <QDir>
#include <QStandardPaths>

QString localServerName(const QString& idx)
{
    const QString name = QStringLiteral("grell-%1").arg(idx);
    // Qt makes the runtime folder private to the user (0700) when it has to create it.
    QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) {
        // No usable runtime folder (Qt's /tmp/runtime-<user> taken by someone else, say):
        // a bare name would land in the shared /tmp, so stay in the user's own cache folder.
        dir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
        if (!dir.isEmpty())
            QDir().mkpath(dir);
    }
    if (dir.isEmpty())
        return name;
    return QDir(dir).filePath(name);
}

QString localServerLockPath(const QString& idx)
{
    return localServerName(idx) + QStringLiteral(".lock");
}
