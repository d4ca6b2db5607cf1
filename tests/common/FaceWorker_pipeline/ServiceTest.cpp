// The two service workers in-process: request fields over the worker's settings, reply records,
// and the detection's own roads (temp copy, image size) that end before the face kit.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/FaceWorker/FWPhotoDetect.h"
#include "common/FaceWorker/FWPhotoReview.h"
#include "common/FaceWorker/JpegWriter.h"
#include "common/FaceWorker/PhotoSign.h"
#include "common/Photo/PhotoInput.h"
#include "common/protocol/ErrorCode.h"
#include "PipelineSupport.h"

namespace {

class Services : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        QDir().mkpath(dir.filePath("img"));
        QDir().mkpath(dir.filePath("cache"));
        cfg = pipelineConfig(dir.filePath("img"), dir.filePath("cache"));
    }
    void TearDown() override { FW::setStdioProbe(nullptr); }

    SockPackage package(const QString &type, const QString &key, const QJsonObject &data) const
    {
        const QJsonObject o{{"type", type}, {"key", key}, {"data", data}};
        return SockPackage{type, key, QJsonDocument(o).toJson(QJsonDocument::Compact)};
    }
    // A textured 480 x 640 JPEG of 20-40 KB, as the review writes them.
    QString compliantJpeg(const QString &name)
    {
        cv::Mat m(640, 480, CV_8UC3);
        cv::RNG rng(3);
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(m, m, cv::Size(0, 0), 4);
        const QString path = dir.filePath(name);
        EXPECT_EQ(0, FW::saveJpegWithFileSize(m, path, FW::Range(20, 40)));
        return path;
    }

    QTemporaryDir dir;
    FW::ReviewConfig cfg;
};

// A request holding only "img" runs with the request defaults, whatever the settings say: here
// the settings skip the signature check, the request's default does not, so the shortcut runs.
TEST_F(Services, ReviewRequestDefaultsReplaceTheSettings)
{
    const QString img = compliantJpeg("signed.jpg");
    ASSERT_EQ(0, FW::sign(img));
    cfg.bSkipVerify = true;
    cfg.noGlass = false;
    FWPhotoReview worker;
    EXPECT_EQ(QStringLiteral("PhotoReview"), worker.name());
    worker.setConfig(cfg);

    const QByteArray bytes = worker.work(package("PhotoReview", "abc_1", QJsonObject{{"img", img}}));
    const QJsonObject rep = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(QStringLiteral("PhotoReview"), rep.value("type").toString());
    EXPECT_EQ(QStringLiteral("abc_1"), rep.value("key").toString());
    EXPECT_EQ(0, rep.value("code").toInt(-1));
    EXPECT_EQ(errorText(0), rep.value("msg").toString());
    const QJsonObject data = rep.value("data").toObject();
    EXPECT_EQ(dir.filePath("img/abc_1.jpg"), data.value("imgFile").toString());
    EXPECT_EQ(img, data.value("srcFile").toString());
    EXPECT_EQ(QString(), data.value("detail").toString());
    // Keys in the order of the record.
    EXPECT_TRUE(bytes.contains("\"data\":{\"imgFile\":"));

    // "skipValidate" true: reviewed like any other photo; the kits are not loaded here.
    const QJsonObject rep2 = QJsonDocument::fromJson(
        worker.work(package("PhotoReview", "abc_2", QJsonObject{{"img", img}, {"skipValidate", true}}))).object();
    EXPECT_EQ(ErrModelLoad, rep2.value("code").toInt(-1));
    EXPECT_FALSE(QFile::exists(dir.filePath("img/abc_2.jpg")));
}

TEST_F(Services, UndecodableRecordsGiveEmptyBytes)
{
    FWPhotoReview review;
    FWPhotoDetect detect;
    review.setConfig(cfg);
    detect.setConfig(cfg);
    EXPECT_TRUE(review.work(package("PhotoReview", "k", QJsonObject{{"glasses", "yes"}})).isEmpty());
    EXPECT_TRUE(detect.work(package("PhotoDetect", "k", QJsonObject{{"img", 3}})).isEmpty());
    EXPECT_TRUE(detect.work(SockPackage{"PhotoDetect", "k", "not json"}).isEmpty());
}

// The detection tests the image size before any face analysis: above the pixel cap it is 125.
TEST_F(Services, DetectionRefusesLargeImagesBeforeAnalysis)
{
    cfg.fileSize = FW::Range(0, 100000);
    FWPhotoDetect worker;
    EXPECT_EQ(QStringLiteral("PhotoDetect"), worker.name());
    worker.setConfig(cfg);
    struct Case {
        int cols, rows, code;
        const char *log;
    };
    const Case cases[] = {
        {4000, 3000, ErrImageTooLarge, "图片尺寸太大, 4000x3000"},
        {479, 640, ErrImageTooSmall, "图片尺寸太小, 479x640"},
        {640, 480, ErrModelLoad, ""}, // same area as the target: on to the kit, which is not loaded
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cols);
        const QString img = dir.filePath(QStringLiteral("s%1.png").arg(c.cols));
        ASSERT_TRUE(cv::imwrite(QFile::encodeName(img).toStdString(),
                                cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar(1, 2, 3))));
        LogCapture log;
        StReq_PhotoDetect req;
        req.key = "d1";
        req.data.img = img;
        const StRep_PhotoDetect rep = worker.work(req);
        EXPECT_EQ(c.code, rep.code);
        EXPECT_EQ(errorText(c.code), rep.data.detail);
        if (*c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.lines.join('\n').toStdString();
        }
        EXPECT_EQ(c.code == ErrModelLoad, log.contains("get attr")) << "no analysis above the cap";
    }
}

// Paths the C runtime cannot open are read from a temp copy that is removed afterwards.
TEST_F(Services, DetectionReadsUnopenablePathsFromATempCopy)
{
    FW::setStdioProbe([](const QString &) { return false; });
    FWPhotoDetect worker;
    worker.setConfig(cfg);
    const QString img = compliantJpeg("photo.jpg");
    LogCapture log;
    StReq_PhotoDetect req;
    req.key = "d2";
    req.data.img = img;
    const StRep_PhotoDetect rep = worker.work(req);
    EXPECT_EQ(ErrModelLoad, rep.code); // read from the copy, then on to the kit
    EXPECT_TRUE(log.contains("use tmp file \"" + dir.filePath("cache/"))) << log.lines.join('\n').toStdString();
    EXPECT_TRUE(log.contains("remove tmp file"));
    EXPECT_TRUE(QDir(dir.filePath("cache")).isEmpty());

    // A copy that cannot be made shows as the read failure.
    cfg.tmpDir = dir.filePath("no/such/cache");
    worker.setConfig(cfg);
    EXPECT_EQ(ErrInvalidImage, worker.work(req).code);
}

} // namespace
