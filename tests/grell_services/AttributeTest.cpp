// "PhotoAttributeDetection" through the worker's socket.

#include "GrellFixture.h"
#include "HostileFiles.h"

#include <QFileInfo>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

using namespace grelltest;

namespace {

// toObject gives an empty object when the reply has no "data" object, so the field reads on
// failure replies fall back to their defaults instead of failing.
QJsonObject dataOf(const QJsonObject &r)
{
    return r.value("data").toObject();
}

// The eight integer face measurements. With format, fileSizeKB, imageWidth, imageHeight and the
// booleans eyeOpen, noGlass and mouthClose, they make up the 15 keys counted below.
const char *const kFaceFields[] = {"faceTop", "faceWidth", "yaw", "pitch", "roll", "xMidOffset", "sharpness", "bodyTop"};

} // namespace

// Each case stops before any face analysis, yet its reply still carries the format taken from the
// extension and the size figures already known at that point.
TEST_F(GrellServices, AttributeReportsFormatSizesAndFileSizeBeforeAnyAnalysis)
{
    startWorker(false); // everything here ends before the kit
    // 3LL << 40 bytes is 3 TiB, or 3,221,225,472 KB. That exceeds the int maximum of
    // 2,147,483,647, so the reported size is clamped.
    ASSERT_TRUE(kolvtest::sparseFile(tmpPath("huge.jpg"), 3LL << 40));
    // A fileSizeKB of -1 means the expected size is taken from the file on disk, because the
    // encoded PNG length is not fixed in advance. Width and height stay 0 whenever the image was
    // never decoded.
    const struct {
        const char *what;
        QString img;
        int code;
        const char *format;
        int fileSizeKB;
        int width, height;
    } cases[] = {
        {"missing", tmpPath("missing.jpg"), 122, "jpg", 0, 0, 0},
        {"fifo", makeFifo("pipe.png"), 132, "png", 0, 0, 0},
        {"1024 bytes", writeFile("a.jpg", QByteArray(1024, 'x')), 132, "jpg", 1, 0, 0},
        {"1025 bytes", writeFile("b.JPG", QByteArray(1025, 'x')), 132, "JPG", 2, 0, 0},
        {"empty", writeFile("noext", QByteArray()), 132, "", 0, 0, 0},
        // 3 TiB is 3 x 2^30 KB: held at the field's largest.
        {"3 TiB", tmpPath("huge.jpg"), 132, "jpg", std::numeric_limits<int>::max(), 0, 0},
        {"1921 x 1080", writeImage("wide.png", cv::Mat(1080, 1921, CV_8UC3, cv::Scalar(200, 200, 200))), 125, "png", -1,
         1921, 1080},
        // At the cap it is measured: without models the kit answers 130.
        {"1920 x 1080", writeImage("cap.png", cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(200, 200, 200))), 130, "png", -1,
         1920, 1080},
    };
    // Every case reuses the key "attr"; the replies are matched by code and fields alone.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QJsonObject r = call("PhotoAttributeDetection", "attr", QJsonObject{{"img", c.img}});
        ASSERT_FALSE(r.isEmpty());
        EXPECT_EQ(r.value("type").toString(), QString("PhotoAttributeDetection"));
        EXPECT_EQ(r.value("key").toString(), QString("attr"));
        EXPECT_EQ(r.value("code").toInt(), c.code);
        EXPECT_EQ(r.value("msg").toString(), errorText(c.code));
        const QJsonObject d = dataOf(r);
        EXPECT_EQ(d.value("format").toString(), QString(c.format));
        // Sizes round up to whole KB: 1024 bytes give 1, and 1025 bytes give ceil(1.0009) = 2.
        const int kb = c.fileSizeKB >= 0 ? c.fileSizeKB : int(std::ceil(QFileInfo(c.img).size() / 1024.0));
        EXPECT_EQ(d.value("fileSizeKB").toInt(), kb);
        EXPECT_EQ(d.value("imageWidth").toInt(), c.width);
        EXPECT_EQ(d.value("imageHeight").toInt(), c.height);
        // No face was measured, so every measurement reads 0.
        for (const char *f : kFaceFields)
            EXPECT_EQ(d.value(f).toInt(), 0) << f;
        EXPECT_FALSE(d.value("eyeOpen").toBool());
        // Every member is written, in declared order.
        EXPECT_EQ(d.keys().size(), 15);
    }
    // No data: an empty path is a missing file.
    const QJsonObject r = call("PhotoAttributeDetection", "nodata", QJsonObject());
    // Missing data yields 122 rather than 139; a wrongly typed "img" on the next line yields 139.
    EXPECT_EQ(r.value("code").toInt(), 122);
    EXPECT_EQ(call("PhotoAttributeDetection", "bad", QJsonObject{{"img", 1}}).value("code").toInt(), 139);
}

// p011 is a single-face 450 x 550 JPEG. The checks here are bounds rather than exact values.
TEST_F(GrellServices, AttributeMeasuresTheOneFace)
{
    REQUIRE_MODELS();
    startWorker(true);
    const QString img = photo("p011.jpg");
    QJsonObject r = call("PhotoAttributeDetection", "one", QJsonObject{{"img", img}});
    ASSERT_EQ(r.value("code").toInt(), 0) << r.value("msg").toString().toStdString();
    QJsonObject d = dataOf(r);
    EXPECT_EQ(d.value("format").toString(), QString("jpg"));
    EXPECT_EQ(d.value("imageWidth").toInt(), 450);
    EXPECT_EQ(d.value("imageHeight").toInt(), 550);
    EXPECT_EQ(d.value("fileSizeKB").toInt(), int(std::ceil(QFileInfo(img).size() / 1024.0)));
    const int faceTop = d.value("faceTop").toInt();
    const int faceWidth = d.value("faceWidth").toInt();
    const int offset = d.value("xMidOffset").toInt();
    // The body starts at or below row 0 and above the face top.
    EXPECT_GT(faceTop, 0);
    EXPECT_GT(faceWidth, 80);
    EXPECT_LT(std::abs(offset), 60);
    EXPECT_GE(d.value("bodyTop").toInt(), 0);
    EXPECT_LT(d.value("bodyTop").toInt(), faceTop);
    EXPECT_TRUE(d.value("eyeOpen").toBool());
    EXPECT_TRUE(d.value("noGlass").toBool());
    // Sharpness lies in 1..100.
    EXPECT_GT(d.value("sharpness").toInt(), 0);
    EXPECT_LE(d.value("sharpness").toInt(), 100);
    // No output photo is written.
    EXPECT_FALSE(QFile::exists(imgDir + "/one.jpg"));

    // The same photo with 100 columns of white added on the left: the face centre moves 100 and
    // the middle 50, so the offset grows by 50.
    const cv::Mat src = cv::imread(img.toStdString());
    cv::Mat padded;
    // The width grows from 450 to 550, so the middle moves from 225 to 275 while the face centre
    // moves 100.
    cv::copyMakeBorder(src, padded, 0, 0, 100, 0, cv::BORDER_CONSTANT, cv::Scalar(255, 255, 255));
    r = call("PhotoAttributeDetection", "pad", QJsonObject{{"img", writeImage("padded.png", padded)}});
    ASSERT_EQ(r.value("code").toInt(), 0);
    EXPECT_NEAR(dataOf(r).value("xMidOffset").toInt(), offset + 50, 3);
    // Padding leaves the face width unchanged within 6 px.
    EXPECT_NEAR(dataOf(r).value("faceWidth").toInt(), faceWidth, 6);
    // The format follows the extension of the padded file rather than the source.
    EXPECT_EQ(dataOf(r).value("format").toString(), QString("png"));

    const struct {
        const char *what;
        const char *photo;
        int code;
    } failures[] = {
        {"two faces", "p031.jpg", 109},
        {"no face", "p002.png", 107},
    };
    // Even when face detection fails, the reply still reports image and file size, while every
    // face field and boolean stays at its zero value.
    for (const auto &c : failures) {
        SCOPED_TRACE(c.what);
        r = call("PhotoAttributeDetection", "fail", QJsonObject{{"img", photo(c.photo)}});
        EXPECT_EQ(r.value("code").toInt(), c.code);
        d = dataOf(r);
        EXPECT_GT(d.value("imageWidth").toInt(), 0);
        EXPECT_GT(d.value("fileSizeKB").toInt(), 0);
        for (const char *f : kFaceFields)
            EXPECT_EQ(d.value(f).toInt(), 0) << f;
        EXPECT_FALSE(d.value("eyeOpen").toBool());
        EXPECT_FALSE(d.value("noGlass").toBool());
        EXPECT_FALSE(d.value("mouthClose").toBool());
    }
}

TEST_F(GrellServices, AttributeWithForcedSkipNeverSegments)
{
    REQUIRE_MODELS();
    // This setting is written before the worker starts, as are those in the next test.
    setIni("Review/SkipSegForce", 1);
    startWorker(true);
    const QJsonObject r = call("PhotoAttributeDetection", "skipkey", QJsonObject{{"img", photo("p011.jpg")}});
    ASSERT_EQ(r.value("code").toInt(), 0);
    // The "skip seg" line appears, and no segmentation line names this key.
    const QString text = log();
    EXPECT_TRUE(text.contains("skip seg"));
    EXPECT_FALSE(text.contains("seg \"skipkey\"")) << "segmentation ran";
}

TEST_F(GrellServices, AttributeWithoutSkipSegmentsEveryFace)
{
    REQUIRE_MODELS();
    // Both skip switches are off, so segmentation runs for the face and no skip line is logged.
    setIni("Review/SkipSegEnable", 0);
    setIni("Review/SkipSegForce", 0);
    startWorker(true);
    const QJsonObject r = call("PhotoAttributeDetection", "segkey", QJsonObject{{"img", photo("p011.jpg")}});
    ASSERT_EQ(r.value("code").toInt(), 0);
    const QString text = log();
    EXPECT_TRUE(text.contains("seg \"segkey\"")) << text.right(3000).toStdString();
    EXPECT_FALSE(text.contains("skip seg"));
}
