// Hostile photo paths and files through the worker's socket, for every service that reads a photo.

#include "HostileFiles.h"
#include "GrellFixture.h"

#include <opencv2/imgproc.hpp>

#include <memory>

using namespace grelltest;

namespace {

// The services that read a photo, and what each answers for the race's small photo without the
// models (the detection finds it below its image size first).
const struct {
    const char *type;
    int photoCode;
} kReaders[] = {
    {"PhotoReview", 130},   {"PhotoDetect", 113}, {"PhotoAttributeDetection", 130},
    {"OutputCompliancePhoto", 130}, {"Seg", 130}, {"GetFeature", 130}, {"FileValidate", 0},
};

} // namespace

// A link flipped between a photo and a FIFO while requests run: every request is answered, with
// the photo's result or 132, and none waits on the FIFO.
TEST_F(GrellServices, PathFlippedToAFifoNeverBlocksTheWorker)
{
    setIni("Review/CheckFileSizeEnable", 0); // the detection reads every photo
    startWorker(false);
    const QString good = writeImage("good.jpg", cv::Mat(600, 480, CV_8UC3, cv::Scalar(200, 210, 220)));
    const QString fifo = makeFifo("pipe.jpg");
    const QString link = tmpPath("photo.jpg");
    auto flipper = std::make_unique<kolvtest::LinkFlipper>(link, good, fifo);
    for (int round = 0; round < 4; ++round) {
        for (const auto &s : kReaders) {
            SCOPED_TRACE(s.type);
            const QJsonObject r = client.call(request(s.type, "race", QJsonObject{{"img", link}}), 20000);
            ASSERT_FALSE(r.isEmpty()) << "no reply within 20 s: the worker is blocked";
            const int code = r.value("code").toInt();
            EXPECT_TRUE(code == s.photoCode || code == 132) << code;
        }
    }
    flipper.reset();
    // The worker still serves, and the path itself was what it read.
    EXPECT_EQ(call("FileValidate", "after", QJsonObject{{"img", good}}).value("code").toInt(), 0);
}

// Files that declare far more pixels than they hold are refused from their header with 132 by
// every service that decodes; FileValidate only reads their EXIF.
TEST_F(GrellServices, DecompressionBombsAreRefusedFromTheHeader)
{
    setIni("Review/FileSize", "0,100000"); // the detection reads every photo
    startWorker(false);
    const QString bombs[] = {
        writeFile("bomb.jpg", kolvtest::jpegDeclaring(30000, 30000)),
        writeFile("bomb.png", kolvtest::greyPng(10000, 10000)),
    };
    for (const QString &img : bombs) {
        for (const auto &s : kReaders) {
            SCOPED_TRACE(img.toStdString() + " " + s.type);
            const QJsonObject r = call(s.type, "bomb", QJsonObject{{"img", img}});
            ASSERT_FALSE(r.isEmpty());
            EXPECT_EQ(r.value("code").toInt(), QString(s.type) == "FileValidate" ? 0 : 132);
        }
    }
    EXPECT_TRUE(log().contains("Image(30000x30000) over 67108864 pixels, not decoded"));
    EXPECT_TRUE(log().contains("Image(10000x10000) over 67108864 pixels, not decoded"));
}

// Seg keeps the photo's own size above the pixel cap, with the mask computed on a reduced copy.
TEST_F(GrellServices, SegAboveThePixelCapKeepsThePhotosSize)
{
    REQUIRE_MODELS();
    startWorker(true);
    cv::Mat src = cv::imread(photo("p011.jpg").toStdString());
    ASSERT_FALSE(src.empty());
    cv::resize(src, src, cv::Size(), 2400.0 / src.cols, 2400.0 / src.cols, cv::INTER_CUBIC);
    ASSERT_GT(qint64(src.cols) * src.rows, 2073600);
    const QString big = writeImage("big.jpg", src);
    const QJsonObject r = call("Seg", "big", QJsonObject{{"img", big}, {"bgColor", "#FF0000"}});
    ASSERT_EQ(r.value("code").toInt(), 0) << r.value("msg").toString().toStdString();
    const cv::Mat out = cv::imread((imgDir + "/big.jpg").toStdString());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.cols, src.cols);
    EXPECT_EQ(out.rows, src.rows);
    // The corners are the request's red, the middle of the face the photo's own.
    const cv::Scalar corner = cv::mean(out(cv::Rect(0, 0, 40, 40)));
    EXPECT_LT(std::abs(corner[2] - 255), 4);
    EXPECT_LT(corner[0] + corner[1], 8);
    const cv::Rect face(out.cols / 2 - 80, out.rows * 2 / 5 - 80, 160, 160);
    cv::Mat diff;
    cv::absdiff(out(face), src(face), diff);
    const cv::Scalar m = cv::mean(diff);
    EXPECT_LT((m[0] + m[1] + m[2]) / 3.0, 4.0);
    EXPECT_TRUE(log().contains(QStringLiteral("resize to")));
}
