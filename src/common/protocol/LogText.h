// Values that come from a request (type, key, paths) are logged cut to a bounded length, so one
// client cannot flood the log.
#pragma once

#include <QString>

constexpr int kLogValueMax = 256;

// value itself up to kLogValueMax characters; longer ones are cut there and end in
// "...(<n> chars)" with their full length.
QString logText(const QString &value);
