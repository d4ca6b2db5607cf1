// The photo signature in Exif.Image.Artist: sign, verify, and everything that must not verify.
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QTemporaryDir>

#include <exiv2/exiv2.hpp>
#include <opencv2/imgcodecs.hpp>

#include "common/Exif/Exif.h"
#include "common/Exif/Signature.h"
#include "common/protocol/ErrorCode.h"

namespace {

// Tag key shared by every read, write and count below; the signature is kept as text in this one
// tag.
const char *const kArtist = "Exif.Image.Artist";
// A 16-byte key. The tests below show that a 5-byte ("short") key and a 9-byte ("too short") key
// are both refused.
const QByteArray kKey("0123456789abcdef");

// How many Artist tags the file holds, read with the EXIF library itself.
int artistCount(const QString &path)
{
    // Opening through the EXIF library itself, rather than through exif::read, shows every Artist
    // entry and not just one value. A sign that appended a second tag would show up here as 2.
    auto image = Exiv2::ImageFactory::open(path.toStdString());
    image->readMetadata();
    int n = 0;
    for (const auto &datum : image->exifData())
        n += datum.key() == kArtist;
    return n;
}

// Fixture whose temporary folder holds every file a test makes, and whose LogCapture collects the
// warnings that sign and verify write.
class ExifSignature : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
    }
    // Builds a flat-colour picture 48 pixels wide and 64 tall, encodes it in memory in the format
    // named by ext, and writes it under name. The path is returned whatever the write did.
    QString image(const QString &name, const char *ext = ".jpg")
    {
        const cv::Mat img(64, 48, CV_8UC3, cv::Scalar(200, 180, 160));
        std::vector<uchar> buf;
        cv::imencode(ext, img, buf);
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(reinterpret_cast<const char *>(buf.data()), qint64(buf.size()));
        return path;
    }
    // A file holding only text, so a ".jpg" name does not make it a picture to the EXIF library.
    QString textFile(const QString &name)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("plain words, no picture\n");
        return path;
    }

    QTemporaryDir dir;
    LogCapture log;
};

TEST_F(ExifSignature, SignedPhotoVerifies)
{
    const QString a = image("a.jpg");
    const QString b = image("b.jpg");
    ASSERT_EQ(FW::sign(a, kKey), 0);
    ASSERT_EQ(FW::sign(b, kKey), 0);
    EXPECT_TRUE(FW::verify(a, kKey));
    EXPECT_TRUE(FW::verify(b, kKey));
    const QString textA = exif::read(a, kArtist);
    const QString textB = exif::read(b, kArtist);
    // The mark is 12 bytes of text plus 6 random ones, 18 bytes in all. Encryption rounds that up
    // to two 16-byte blocks, 32 bytes. Base64 of 32 bytes is 44 characters ending in one '=',
    // because 32 leaves 2 over when divided by 3.
    EXPECT_EQ(textA.size(), 44);
    EXPECT_TRUE(textA.endsWith('='));
    EXPECT_NE(textA, textB); // the random bytes differ
    EXPECT_TRUE(log.warnings.isEmpty()) << log.warnings.join('|').toStdString();
    // Signing again keeps one mark that still verifies.
    ASSERT_EQ(FW::sign(a, kKey), 0);
    EXPECT_TRUE(FW::verify(a, kKey));
}

TEST_F(ExifSignature, WhatDoesNotVerify)
{
    const QString unsigned_ = image("plain.jpg");
    EXPECT_FALSE(FW::verify(unsigned_, kKey));

    const QString named = image("named.jpg");
    // A readable Artist value is present but does not decrypt to the mark, so it must not verify
    // and must not be logged as a fault.
    ASSERT_TRUE(exif::write(named, kArtist, "Jane Photographer"));
    EXPECT_FALSE(FW::verify(named, kKey));
    EXPECT_TRUE(log.warnings.isEmpty()) << log.warnings.join('|').toStdString();

    const QString altered = image("altered.jpg");
    ASSERT_EQ(FW::sign(altered, kKey), 0);
    QByteArray text = exif::read(altered, kArtist).toUtf8();
    // Swapping one Base64 character for another letter keeps the text decodable but changes the
    // ciphertext, so decryption no longer gives back the mark.
    text[3] = text[3] == 'A' ? 'B' : 'A';
    ASSERT_TRUE(exif::write(altered, kArtist, text));
    EXPECT_FALSE(FW::verify(altered, kKey));

    const QString otherKey = image("other.jpg");
    ASSERT_EQ(FW::sign(otherKey, "fedcba9876543210"), 0);
    EXPECT_FALSE(FW::verify(otherKey, kKey));
    // A 5-byte key is refused before any decryption, and verify still answers false.
    EXPECT_FALSE(FW::verify(otherKey, "short"));

    // Not a JPEG at all, and no file at all: false, the library's complaint as a warning.
    log.clear();
    EXPECT_FALSE(FW::verify(textFile("notes.jpg"), kKey));
    EXPECT_FALSE(FW::verify(dir.filePath("missing.jpg"), kKey));
    // Two warnings for these two calls: the text file and the absent file.
    EXPECT_EQ(log.warnings.size(), 2) << log.warnings.join('|').toStdString();
    // A PNG without a mark is simply unsigned.
    EXPECT_FALSE(FW::verify(image("p.png", ".png"), kKey));
}

TEST_F(ExifSignature, SignatureReplacesAnExistingArtist)
{
    const QString path = image("credited.jpg");
    ASSERT_TRUE(exif::write(path, kArtist, "Jane Photographer"));
    ASSERT_EQ(FW::sign(path, kKey), 0);
    EXPECT_EQ(exif::read(path, kArtist).size(), 44);
    EXPECT_TRUE(FW::verify(path, kKey));
    EXPECT_EQ(artistCount(path), 1);
    ASSERT_EQ(FW::sign(path, kKey), 0);
    EXPECT_EQ(artistCount(path), 1);
}

TEST_F(ExifSignature, SignFailures)
{
    const QString missing = dir.filePath("missing.jpg");
    // Signing a path that does not exist fails without creating the file.
    EXPECT_EQ(FW::sign(missing, kKey), ErrImageNotProduced);
    EXPECT_FALSE(QFileInfo::exists(missing));
    ASSERT_FALSE(log.warnings.isEmpty());
    EXPECT_EQ(log.warnings.last(), QString("sign failed, file not exist. \"%1\"").arg(missing));

    log.clear();
    EXPECT_EQ(FW::sign(image("k.jpg"), "too short"), ErrImageNotProduced);
    EXPECT_EQ(log.warnings, QStringList{"sign failed, encrypt error."});

    log.clear();
    const QString text = textFile("notes.jpg");
    // Two warnings are logged, and sign's own exif write error comes last.
    EXPECT_EQ(FW::sign(text, kKey), ErrImageNotProduced);
    ASSERT_EQ(log.warnings.size(), 2) << log.warnings.join('|').toStdString();
    EXPECT_EQ(log.warnings.last(), "sign failed, exif write error.");

    const QString readOnly = image("ro.jpg");
    QFile::setPermissions(readOnly, QFileDevice::ReadOwner);
    // Where the file can still be opened for writing despite the owner-read-only mode, a write
    // failure cannot be forced, so the check is skipped.
    if (!QFile(readOnly).open(QIODevice::ReadWrite)) { // root writes anyway
        EXPECT_EQ(FW::sign(readOnly, kKey), ErrImageNotProduced);
    }
}

TEST(ExifAes, RoundTripAndFailures)
{
    // 12 bytes of text plus 6 random ones; the loop checks that the random bytes stay within
    // 0..127.
    const QByteArray payload = appendRandom("SelkKolvMark", 6);
    ASSERT_EQ(payload.size(), 18);
    for (char c : payload.mid(12))
        EXPECT_TRUE(c >= 0 && c < 128);
    EXPECT_EQ(appendRandom("abc", 0), QByteArray("abc"));

    const QByteArray cipher = aesEncrypt(payload, kKey);
    // 18 bytes rounded up to whole 16-byte blocks give 32, and their Base64 form is the
    // 44-character mark checked in the signing test.
    EXPECT_EQ(cipher.size(), 32);
    EXPECT_EQ(cipher.toBase64().size(), 44);
    EXPECT_EQ(aesDecrypt(cipher, kKey), payload);
    // Longer input runs through the 1024-byte chunks.
    const QByteArray big(5000, 'z');
    EXPECT_EQ(aesDecrypt(aesEncrypt(big, kKey), kKey), big);

    EXPECT_TRUE(aesEncrypt(payload, "short").isEmpty());
    // 31 bytes is not a whole number of 16-byte blocks, so decryption refuses it.
    EXPECT_TRUE(aesDecrypt(QByteArray(31, 'x'), kKey).isEmpty()); // not whole blocks
    // With a wrong key, decryption may fail outright or may return bytes. Both outcomes are
    // accepted as long as the result does not start with the mark text.
    EXPECT_TRUE(aesDecrypt(cipher, "fedcba9876543210").isEmpty() ||
                !aesDecrypt(cipher, "fedcba9876543210").startsWith("SelkKolvMark"));
}

} // namespace

namespace {

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    // A file that cannot be opened gives empty bytes, which verifyData answers with false.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The mark read from bytes already in memory answers as from the file; the EXIF library's own
// warnings about a damaged block reach the log.
TEST_F(ExifSignature, VerifiesFromBytesAndLogsTheLibrarysWarnings)
{
    const QString signedPhoto = image("signed.jpg");
    ASSERT_EQ(FW::sign(signedPhoto, kKey), 0);
    const QByteArray bytes = bytesOf(signedPhoto);
    EXPECT_TRUE(FW::verifyData(bytes, kKey));
    EXPECT_FALSE(FW::verifyData(bytes, "fedcba9876543210"));
    EXPECT_FALSE(FW::verifyData(bytesOf(image("plain.jpg")), kKey));
    EXPECT_FALSE(FW::verifyData(QByteArray(), kKey));

    // The first directory of the EXIF block claims 65535 entries.
    QByteArray damaged = bytes;
    // The TIFF header starts right after the 6-byte "Exif\0\0" marker. A missing marker would give
    // -1 + 6 = 5 and fail the check below.
    const int tiff = damaged.indexOf(QByteArray("Exif\0\0", 6)) + 6;
    ASSERT_GT(tiff, 6);
    // "II" marks little-endian order, followed by 42 and then offset 8 of the first directory. The
    // two bytes at offset 8 are that directory's entry count, set below to 0xFFFF, which is 65535.
    ASSERT_EQ(damaged.mid(tiff, 8), QByteArray("II*\0\x08\0\0\0", 8));
    damaged[tiff + 8] = char(0xFF);
    damaged[tiff + 9] = char(0xFF);
    log.clear();
    EXPECT_FALSE(FW::verifyData(damaged, kKey));
    // Only lines containing "Exiv2:" count, so the check sees the library's own warning and not a
    // line from verifyData.
    EXPECT_FALSE(log.warnings.filter("Exiv2:").isEmpty()) << log.dump();
}

// Signing bytes in memory: the mark verifies, replaces an earlier Artist, and leaves the picture and
// the rest of the file as they were; what cannot be signed is refused with the bytes untouched.
TEST_F(ExifSignature, SignsBytesInMemory)
{
    const QString path = image("mem.jpg");
    ASSERT_TRUE(exif::write(path, kArtist, "Jane Photographer"));
    const QByteArray original = bytesOf(path);
    QByteArray jpeg = original;
    // signData works on the copy in memory; the file that original was read from is not written.
    ASSERT_EQ(FW::signData(jpeg, kKey), 0);
    EXPECT_TRUE(FW::verifyData(jpeg, kKey));
    EXPECT_EQ(bytesOf(path), original) << "the file was not to be touched";
    const QString out = dir.filePath("mem-signed.jpg");
    {
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(jpeg), jpeg.size());
    }
    EXPECT_EQ(artistCount(out), 1);
    EXPECT_TRUE(FW::verify(out, kKey));
    const cv::Mat before = cv::imread(path.toStdString());
    const cv::Mat after = cv::imread(out.toStdString());
    ASSERT_EQ(after.size(), before.size());
    // A largest pixel difference of zero means the signed bytes decode to the same picture as the
    // unsigned file.
    EXPECT_EQ(cv::norm(before, after, cv::NORM_INF), 0);

    // Each case pairs input bytes and a key with the last warning signData must log for them. The
    // 40-byte cut keeps the JPEG start but not a whole file.
    const struct {
        const char *what;
        QByteArray bytes;
        QByteArray key;
        const char *warning;
    } refused[] = {
        {"no bytes", QByteArray(), kKey, "sign failed, no image data."},
        {"no picture", "plain words, no picture\n", kKey, "sign failed, exif write error."},
        {"JPEG cut short", original.left(40), kKey, "sign failed, exif write error."},
        {"short key", original, "too short", "sign failed, encrypt error."},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        QByteArray bytes = c.bytes;
        log.clear();
        EXPECT_EQ(FW::signData(bytes, c.key), ErrImageNotProduced);
        EXPECT_EQ(bytes, c.bytes);
        ASSERT_FALSE(log.warnings.isEmpty());
        EXPECT_EQ(log.warnings.last(), c.warning) << log.dump();
    }
}

} // namespace
