#pragma once

#include <QString>

#include "common/Exif/Signature.h"

#include <functional>

namespace FW {

// The photo signature under the configured key (Review/SignKey).
int sign(const QString &path);
int signData(QByteArray &jpeg);
bool verify(const QString &path);
bool verifyData(const QByteArray &bytes);

// The review's signing step: signData, or the step a test put in its place.
int signOutput(QByteArray &jpeg);
// Test seam: when set, signOutput calls it instead (a double may call signData itself).
using SignStep = std::function<int(QByteArray &jpeg)>;
void setSignStep(const SignStep &step);

} // namespace FW
