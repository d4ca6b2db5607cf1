// The quality ladder, the density rewrite and the signature on top of both.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <map>

#include "common/Exif/Signature.h"
#include "common/FaceWorker/JpegWriter.h"
#include "common/FaceWorker/PhotoSign.h"
#include "kolv/Config/AppConfig.h"
#include "common/protocol/ErrorCode.h"
#include "TestSupport.h"

namespace {

// The qualities the writer is expected to try, from highest to lowest. The tests index it 0..6,
// and a test that expects a given quality compares the saved file with the reference encoding at
// that quality.
const int kLadder[] = {100, 90, 80, 75, 70, 65, 60};

// Encodes the photo once at every ladder quality with cv::imencode. Each test can then predict
// exactly which bytes the writer must leave on disk for a given kilobyte range.
class FwJpegLadder : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // A textured photo: every quality step gives a clearly smaller file.
        photo.create(640, 480, CV_8UC3);
        cv::RNG rng(12345);
        // The fixed seed gives the same photo on every run, so the reference sizes are
        // reproducible. Blurring the noise keeps enough texture for each quality step to change
        // the size.
        rng.fill(photo, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(photo, photo, cv::Size(5, 5), 1.2);
        for (int q : kLadder) {
            std::vector<uchar> buf;
            ASSERT_TRUE(cv::imencode(".jpg", photo, buf, {cv::IMWRITE_JPEG_QUALITY, q}));
            sizes[q] = QByteArray(reinterpret_cast<const char *>(buf.data()), int(buf.size()));
        }
        // Each step must be more than 2 KB smaller than the step above it. Then a maximum of
        // kbCeil(size at q) lies below the size at the previous quality, so only q and the
        // qualities below it fit.
        for (int i = 1; i < 7; ++i)
            ASSERT_LT(sizes[kLadder[i]].size() + 2048, sizes[kLadder[i - 1]].size());
    }
    // Rounds up to whole kilobytes: 1024 gives 1, 1025 gives 2 and 0 gives 0.
    static int kbCeil(int bytes) { return (bytes + 1023) / 1024; }
    QByteArray fileBytes(const QString &path) const
    {
        QFile f(path);
        // An unreadable file yields an empty array, so a byte comparison fails instead of
        // throwing.
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    QTemporaryDir dir;
    cv::Mat photo;
    std::map<int, QByteArray> sizes;
};

TEST_F(FwJpegLadder, HighestQualityUnderTheMaximum)
{
    const QString path = dir.filePath("k1.jpg");
    for (int i = 0; i < 7; ++i) {
        const int q = kLadder[i];
        // The maximum just holds quality q; the one above it does not fit (SetUp keeps them apart).
        const int maxKb = kbCeil(sizes[q].size());
        LogCapture log;
        EXPECT_EQ(FW::saveJpegWithFileSize(photo, path, FW::Range(0, maxKb)), 0) << q;
        EXPECT_EQ(fileBytes(path), sizes[q]) << q;
        ASSERT_FALSE(log.lines.isEmpty());
        // Only the prefix is compared because the elapsed time varies from run to run. The size is
        // formatted with sizeText, exactly as the writer logs it.
        const QString expected = QString("save file %1, quality: %2, size: %3, elapsed: ")
                                     .arg(path).arg(q).arg(sizeText(quint32(sizes[q].size())));
        EXPECT_TRUE(log.lines.last().startsWith(expected)) << log.lines.last().toStdString();
    }
}

TEST_F(FwJpegLadder, MinimumAndMaximumAreInclusive)
{
    const QString path = dir.filePath("k2.jpg");
    const int s90 = sizes[90].size();
    // Minimum exactly at the encoding's kilobytes (rounded down) passes; one more fails at once.
    EXPECT_EQ(FW::saveJpegWithFileSize(photo, path, FW::Range(s90 / 1024, kbCeil(s90))), 0);
    EXPECT_EQ(fileBytes(path), sizes[90]);
    QFile::remove(path);
    LogCapture log;
    // The minimum and maximum are both kbCeil(s90). Quality 100 is over the maximum, so the writer
    // moves on to 90, which is under the minimum. It returns ErrQuality at once and logs quality
    // 90 with an unknown size.
    EXPECT_EQ(FW::saveJpegWithFileSize(photo, path, FW::Range(kbCeil(s90), kbCeil(s90))), ErrQuality);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(log.lines.last().startsWith(QString("save file %1, quality: 90, size: ?").arg(path)));
}

TEST_F(FwJpegLadder, PlainPhotoBelowTheMinimumStopsAtOnce)
{
    const cv::Mat plain(640, 480, CV_8UC3, cv::Scalar(255, 255, 255));
    const QString path = dir.filePath("k3.jpg");
    LogCapture log;
    // A plain white image is far below 20 KB even at quality 100. The writer gives up at its first
    // step, as the quality 100 in the log shows, and writes no file.
    EXPECT_EQ(FW::saveJpegWithFileSize(plain, path, FW::Range(20, 40)), ErrQuality);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(log.lines.last().startsWith(QString("save file %1, quality: 100, size: ?").arg(path)));
}

TEST_F(FwJpegLadder, NothingFitsUnderTheMaximum)
{
    const QString path = dir.filePath("k4.jpg");
    LogCapture log;
    // This is one kilobyte less than the floor of quality 60's size, so even the last step is too
    // large. The result is ErrFileTooLarge, and the log names quality 60.
    const int maxKb = sizes[60].size() / 1024 - 1;
    EXPECT_EQ(FW::saveJpegWithFileSize(photo, path, FW::Range(0, maxKb)), ErrFileTooLarge);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_TRUE(log.lines.last().startsWith(QString("save file %1, quality: 60, size: ?").arg(path)));
}

TEST_F(FwJpegLadder, ReplacesAnExistingFile)
{
    const QString path = dir.filePath("k5.jpg");
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // The old 100000-byte file is larger than the new JPEG. Equality with sizes[100] afterwards
    // shows the file was replaced entirely, not partly overwritten.
    old.write(QByteArray(100000, 'x'));
    old.close();
    EXPECT_EQ(FW::saveJpegWithFileSize(photo, path, FW::Range(0, 100000)), 0);
    EXPECT_EQ(fileBytes(path), sizes[100]);
}

TEST_F(FwJpegLadder, FailuresAreNeverSuccess)
{
    // A folder that does not exist: the write fails and nothing is claimed.
    const QString missing = dir.filePath("no/such/folder/k6.jpg");
    // Encoding succeeds but the write fails, and the distinct code ErrImageNotProduced reports it.
    EXPECT_EQ(FW::saveJpegWithFileSize(photo, missing, FW::Range(0, 100000)), ErrImageNotProduced);
    EXPECT_FALSE(QFileInfo::exists(missing));

    // An image the encoder refuses: no empty file, whatever the minimum.
    const QString path = dir.filePath("k7.jpg");
    LogCapture log;
    // An empty Mat makes cv::imencode fail. The writer returns the same code and logs a warning,
    // even though a minimum of 0 would accept any size.
    EXPECT_EQ(FW::saveJpegWithFileSize(cv::Mat(), path, FW::Range(0, 40)), ErrImageNotProduced);
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(log.warnings.filter("cv::imencode failed").isEmpty()) << log.lines.join('|').toStdString();
}

TEST_F(FwJpegLadder, DensityRewriteAndSignature)
{
    const QString path = dir.filePath("k8.jpg");
    ASSERT_EQ(FW::saveJpegWithFileSize(photo, path, FW::Range(0, 100000)), 0);
    const qint64 length = QFileInfo(path).size();
    // The density is changed in place, so the file length stays the same.
    ASSERT_TRUE(FW::setJpegDpi(path, 300));
    QByteArray bytes = fileBytes(path);
    EXPECT_EQ(bytes.size(), length);
    // In a JFIF APP0 segment, byte 13 is the density unit (1 means dots per inch) and bytes 14..17
    // are the X and Y densities as big-endian 16-bit values. 0x012C is 300. Every byte from 18
    // onwards matches the untouched encoding.
    EXPECT_EQ(bytes.mid(13, 5), QByteArray::fromHex("01012C012C"));
    EXPECT_EQ(bytes.mid(18), sizes[100].mid(18));

    // 300 dpi survives the signature.
    const QByteArray key("0123456789abcdef");
    // Signing leaves the JFIF identifier at offset 6 and the 300 dpi density in place, and the
    // file still decodes at the photo's size.
    ASSERT_EQ(FW::sign(path, key), 0);
    EXPECT_TRUE(FW::verify(path, key));
    bytes = fileBytes(path);
    EXPECT_EQ(bytes.mid(6, 5), QByteArray("JFIF\0", 5));
    EXPECT_EQ(bytes.mid(13, 5), QByteArray::fromHex("01012C012C"));
    cv::Mat decoded = cv::imread(path.toStdString());
    EXPECT_EQ(decoded.size(), photo.size());
}

TEST_F(FwJpegLadder, SignatureUnderTheConfiguredKey)
{
    CAppConfig &config = CAppConfig::instance();
    // Opens the singleton on a fresh ini in the temp folder, so sign and verify without a key use
    // the configured key, which starts as kDefaultSignKey.
    config.init(dir.filePath("kolv.ini"));
    const QString path = dir.filePath("k9.jpg");
    ASSERT_EQ(FW::saveJpegWithFileSize(photo, path, FW::Range(0, 100000)), 0);

    ASSERT_EQ(FW::sign(path), 0);
    EXPECT_TRUE(FW::verify(path));
    EXPECT_TRUE(FW::verify(path, CAppConfig::kDefaultSignKey));

    // A new key invalidates the old signature. Re-signing replaces it, after which only the new
    // key verifies.
    config.set("Review/SignKey", "abcdefghijklmnop");
    EXPECT_FALSE(FW::verify(path));
    ASSERT_EQ(FW::sign(path), 0);
    EXPECT_TRUE(FW::verify(path));
    EXPECT_TRUE(FW::verify(path, "abcdefghijklmnop"));
    EXPECT_FALSE(FW::verify(path, CAppConfig::kDefaultSignKey));
}

TEST(FwJpegDpi, RefusesWhatItCannotRewrite)
{
    QTemporaryDir dir;
    EXPECT_FALSE(FW::setJpegDpi(dir.filePath("missing.jpg"), 300));
    const QByteArray text("not a jpeg at all, only some text");
    // One case is plain text; the other is an SOI and APP0 marker with no segment length. Each
    // must be refused and left byte for byte as written.
    for (const QByteArray &content : {text, QByteArray::fromHex("FFD8FFE0")}) {
        const QString path = dir.filePath("t.jpg");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        EXPECT_FALSE(FW::setJpegDpi(path, 300));
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), content);
        f.close();
    }
}

} // namespace
