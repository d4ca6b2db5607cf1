#pragma once

#include <QByteArray>
#include <QString>

class QIODevice;

// The mark of an output photo: marker and random bytes, AES-128-ECB under the signing key,
// Base64 in Exif.Image.Artist.
namespace FW {

// Writes the mark into the JPEG at path. 0, or 131 when the file is missing, the key is not
// 16 bytes, encryption fails or the EXIF write fails.
int sign(const QString &path, const QByteArray &key);
// The same in a JPEG's bytes in memory, before they are written anywhere. 0, or 131 (jpeg left as
// it was) when there are no bytes, the key is not 16 bytes, encryption fails or the EXIF write fails.
int signData(QByteArray &jpeg, const QByteArray &key);

// True when the file's Artist tag carries a mark made under key.
bool verify(const QString &path, const QByteArray &key);
// The same over a file's bytes already read.
bool verifyData(const QByteArray &bytes, const QByteArray &key);

} // namespace FW

// bytes followed by n pseudo-random bytes, each 0..127.
QByteArray appendRandom(const QByteArray &bytes, unsigned n);

// AES-128-ECB with PKCS#7 padding; empty on failure or when key is shorter than 16 bytes.
QByteArray aesEncrypt(const QByteArray &data, const QByteArray &key);
QByteArray aesDecrypt(const QByteArray &data, const QByteArray &key);

// Streams in through the cipher into out; enc 1 encrypts, 0 decrypts. Uses the first 16 key bytes.
bool aesCipher(QIODevice *in, QIODevice *out, const QByteArray &key, int enc);
