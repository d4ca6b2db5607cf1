#pragma once

#include <QByteArray>
#include <QString>

// EXIF access of output photos. The only code that talks to the EXIF library.
namespace exif {

// The tag's value as text; empty when the file cannot be opened, has no such tag,
// or the library reports an error (logged as a warning).
QString read(const QString &path, const QString &key);

// The same from a file's bytes already read.
QString readData(const QByteArray &bytes, const QString &key);

// Sets the tag (ASCII, up to the first zero byte) and rewrites the file. An existing tag of
// that key is replaced, never doubled. False on any library error (logged as a warning).
bool write(const QString &path, const QString &key, const QByteArray &value);

// The same in an image's bytes in memory: no file is opened. bytes is left as it was on failure.
bool writeData(QByteArray &bytes, const QString &key, const QByteArray &value);

} // namespace exif
