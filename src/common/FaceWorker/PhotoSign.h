#pragma once

#include <QString>

#include "common/Exif/Signature.h"

namespace FW {

// The photo signature under the configured key (Review/SignKey).
int sign(const QString &path);
bool verify(const QString &path);
bool verifyData(const QByteArray &bytes);

} // namespace FW
