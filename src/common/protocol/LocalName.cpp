#include "common/protocol/LocalName.h"

#include <QDir>
#include <QStandardPaths>

QString localServerName(const QString& idx)
{
    const QString name = QStringLiteral("grell-%1").arg(idx);
    // Qt makes the runtime folder private to the user (0700) when it has to create it.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty())
        return name;
    return QDir(dir).filePath(name);
}

QString localServerLockPath(const QString& idx)
{
    return localServerName(idx) + QStringLiteral(".lock");
}
