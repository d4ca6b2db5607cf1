/*
 * Writes and checks an encrypted mark in an image's EXIF Artist tag. Signing appends six bytes
 * from rand() to kMarker, encrypts the result with AES-128 in ECB mode under a 16-byte key,
 * base64-encodes it, and stores it through the exif module, either in a file or in bytes held in
 * memory. Verifying reads the tag back, decodes and decrypts it with the same key, and accepts
 * only plaintext that starts with kMarker. sign and signData return 0 or ErrImageNotProduced.
 */
#include "common/Exif/Signature.h"

#include "common/Exif/Exif.h"
#include "common/protocol/ErrorCode.h"

#include <QBuffer>
#include <QDebug>
#include <QFileInfo>

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

namespace {

const QByteArray kMarker("SelkKolvMark", 12);
const char *const kArtistKey = "Exif.Image.Artist";
constexpr int kAesKeyBytes = 16;
constexpr unsigned kRandomBytes = 6;

} // namespace

// Returns a copy of bytes with n more bytes from rand(), each in the range 0 to 127.
QByteArray appendRandom(const QByteArray &bytes, unsigned n)
{
    QByteArray out = bytes;
    for (unsigned i = 0; i < n; ++i)
        out.append(char(rand() % 128));
    return out;
}

// Runs in through AES-128 ECB with the first 16 bytes of key, encrypting when enc is 1 and
// decrypting when it is 0, and writes the result to out. Returns false on any OpenSSL or device
// failure. OpenSSL's default PKCS#7 padding applies, so 18 plaintext bytes give 32 cipher bytes.
bool aesCipher(QIODevice *in, QIODevice *out, const QByteArray &key, int enc)
{
    if (!in || !out || key.size() < kAesKeyBytes)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                          reinterpret_cast<const unsigned char *>(key.constData()), nullptr, enc) != 1)
        return false;

    unsigned char inBuf[1024];
    // CipherUpdate may emit up to one block more than it was given, so the 32 spare bytes cover
    // AES's 16-byte block.
    unsigned char outBuf[1024 + 32];
    int outLen = 0;
    for (;;) {
        const qint64 got = in->read(reinterpret_cast<char *>(inBuf), sizeof(inBuf));
        if (got <= 0)
            break;
        if (EVP_CipherUpdate(ctx.get(), outBuf, &outLen, inBuf, int(got)) != 1)
            return false;
        if (out->write(reinterpret_cast<const char *>(outBuf), outLen) != outLen)
            return false;
    }
    // Final writes the padding block when encrypting and checks and strips it when decrypting; bad
    // padding makes it fail.
    if (EVP_CipherFinal_ex(ctx.get(), outBuf, &outLen) != 1)
        return false;
    return out->write(reinterpret_cast<const char *>(outBuf), outLen) == outLen;
}

// Wraps the byte arrays in QBuffers for aesCipher; an empty result stands for failure.
static QByteArray aesRun(const QByteArray &data, const QByteArray &key, int enc)
{
    QByteArray input = data;
    QBuffer in(&input);
    QByteArray result;
    QBuffer out(&result);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly))
        return QByteArray();
    if (!aesCipher(&in, &out, key, enc))
        return QByteArray();
    out.close();
    return result;
}

QByteArray aesEncrypt(const QByteArray &data, const QByteArray &key)
{
    return aesRun(data, key, 1);
}

QByteArray aesDecrypt(const QByteArray &data, const QByteArray &key)
{
    return aesRun(data, key, 0);
}

namespace FW {

namespace {

// Makes a new mark under key and hands it to write, which puts it into the Artist tag.
template <class Write>
int signWith(const QByteArray &key, Write write)
{
    // A key of another length would make the cipher read past it.
    const QByteArray cipher = key.size() == kAesKeyBytes
        ? aesEncrypt(appendRandom(kMarker, kRandomBytes), key) : QByteArray();
    if (cipher.isEmpty()) {
        qWarning() << "sign failed, encrypt error.";
        return ErrImageNotProduced;
    }
    if (!write(cipher.toBase64())) {
        qWarning() << "sign failed, exif write error.";
        return ErrImageNotProduced;
    }
    return 0;
}

} // namespace

int sign(const QString &path, const QByteArray &key)
{
    if (!QFileInfo::exists(path)) {
        qWarning() << "sign failed, file not exist." << path;
        return ErrImageNotProduced;
    }
    return signWith(key, [&](const QByteArray &mark) { return exif::write(path, kArtistKey, mark); });
}

int signData(QByteArray &jpeg, const QByteArray &key)
{
    if (jpeg.isEmpty()) {
        qWarning() << "sign failed, no image data.";
        return ErrImageNotProduced;
    }
    return signWith(key, [&](const QByteArray &mark) { return exif::writeData(jpeg, kArtistKey, mark); });
}

namespace {

bool verifyText(const QByteArray &text, const QByteArray &key)
{
    if (text.isEmpty())
        return false;
    // A tag that is not valid base64, or that fails decryption, yields empty plaintext and so a
    // false result.
    const QByteArray plain = aesDecrypt(QByteArray::fromBase64(text), key);
    if (plain.isEmpty())
        return false;
    return plain.startsWith(kMarker);
}

} // namespace

bool verify(const QString &path, const QByteArray &key)
{
    // As in signing, the key length is checked before the tag is read.
    return key.size() == kAesKeyBytes && verifyText(exif::read(path, kArtistKey).toUtf8(), key);
}

bool verifyData(const QByteArray &bytes, const QByteArray &key)
{
    return key.size() == kAesKeyBytes && verifyText(exif::readData(bytes, kArtistKey).toUtf8(), key);
}

} // namespace FW
