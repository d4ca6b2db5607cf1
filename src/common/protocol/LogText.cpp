/*
 * Cuts long request values at kLogValueMax before they reach the log.
 */
#include "common/protocol/LogText.h"

QString logText(const QString &value)
{
    if (value.size() <= kLogValueMax)
        return value;
    return value.left(kLogValueMax) + QStringLiteral("...(%1 chars)").arg(value.size());
}
