// "Seg" through the worker's socket.

#include "GrellFixture.h"

#include <opencv2/imgproc.hpp>

using namespace grelltest;

namespace {

// Largest channel difference of the image's corner squares from the colour (B, G, R).
int cornerDeviation(const cv::Mat &img, const cv::Vec3b &bgr)
{
    // Only the two top corners are sampled, as 24 x 24 squares, so the image must be at least 24
    // pixels wide and high.
    const int s = 24;
    const cv::Rect corners[] = {{0, 0, s, s}, {img.cols - s, 0, s, s}};
    int worst = 0;
    for (const cv::Rect &r : corners) {
        const cv::Mat roi = img(r);
        // Every pixel and channel of both squares is compared; the uchar channels are promoted to
        // int, so a pixel of 250 against white's 255 gives 5, not a wrapped value.
        for (int y = 0; y < roi.rows; ++y)
            for (int x = 0; x < roi.cols; ++x)
                for (int c = 0; c < 3; ++c)
                    worst = std::max(worst, std::abs(roi.at<cv::Vec3b>(y, x)[c] - bgr[c]));
    }
    // The result is the single worst channel difference, so one stray pixel is enough to fail a
    // caller's bound of 3.
    return worst;
}

// Mean absolute difference of the two images in the middle of the face.
double faceDifference(const cv::Mat &a, const cv::Mat &b)
{
    // A 100 x 100 square centred across the width with its centre at two fifths of the height; for
    // a 480 x 640 photo it starts at (190, 206). Both images must be at least that size.
    const cv::Rect face(a.cols / 2 - 50, a.rows * 2 / 5 - 50, 100, 100);
    cv::Mat diff;
    cv::absdiff(a(face), b(face), diff);
    const cv::Scalar m = cv::mean(diff);
    // cv::mean gives one mean per channel; the fourth entry is unused for three-channel images, so
    // only the first three are averaged.
    return (m[0] + m[1] + m[2]) / 3.0;
}

} // namespace

TEST_F(GrellServices, SegReplacesTheBackgroundAndKeepsThePerson)
{
    REQUIRE_MODELS();
    // The ini asks for green, yet every case below expects white, the request's colour, or black,
    // so the ini colour never reaches the output.
    setIni("Bg/Color", "#00FF00"); // the request's colour wins, also its default white
    startWorker(true);
    const cv::Mat src = cv::imread(photo("p011.jpg").toStdString());
    ASSERT_FALSE(src.empty());

    const struct {
        const char *what;
        QJsonValue bgColor; // undefined: key left out
        cv::Vec3b bgr;
    } cases[] = {
        {"no bgColor", QJsonValue(QJsonValue::Undefined), {255, 255, 255}},
        {"red", QJsonValue("#FF0000"), {0, 0, 255}},
        {"named blue", QJsonValue("blue"), {255, 0, 0}},
        {"black", QJsonValue("#000000"), {0, 0, 0}},
        {"empty", QJsonValue(""), {0, 0, 0}},
        {"no such colour", QJsonValue("nosuchcolour"), {0, 0, 0}},
    };
    // Every case uses the key seg_1, so each reply overwrites the previous case's output at
    // imgDir/seg_1.jpg.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QJsonObject data{{"img", photo("p011.jpg")}};
        // A case marked Undefined sends no bgColor key at all; the empty string is still sent and
        // expects black, like an unknown name.
        if (!c.bgColor.isUndefined())
            data.insert("bgColor", c.bgColor);
        const QJsonObject r = call("Seg", "seg_1", data);
        ASSERT_EQ(r.value("code").toInt(), 0) << r.value("msg").toString().toStdString();
        EXPECT_EQ(r.value("type").toString(), QString("Seg"));
        const QString out = r.value("data").toObject().value("imgFile").toString();
        EXPECT_EQ(out, imgDir + "/seg_1.jpg");
        const cv::Mat img = cv::imread(out.toStdString());
        ASSERT_FALSE(img.empty());
        EXPECT_EQ(img.cols, src.cols);
        EXPECT_EQ(img.rows, src.rows);
        // JPEG keeps a flat colour within a step or two.
        EXPECT_LE(cornerDeviation(img, c.bgr), 3);
        EXPECT_LT(faceDifference(img, src), 3.0);
    }
}

TEST_F(GrellServices, SegFailuresAnswerWithTheInputAndRemoveTheOldOutput)
{
    REQUIRE_MODELS();
    startWorker(true);
    QJsonObject r = call("Seg", "same", QJsonObject{{"img", photo("p011.jpg")}});
    ASSERT_EQ(r.value("code").toInt(), 0);
    ASSERT_TRUE(QFile::exists(imgDir + "/same.jpg"));

    const struct {
        const char *what;
        QString img;
    } cases[] = {
        {"missing", tmpPath("missing.jpg")},
        {"unreadable", photo("p022.jpg")},
        {"fifo", makeFifo("pipe.jpg")},
        {"folder", dir.path()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The output is made again before each failure, so every case proves on its own that a
        // failing call deletes it.
        ASSERT_EQ(call("Seg", "same", QJsonObject{{"img", photo("p011.jpg")}}).value("code").toInt(), 0);
        r = call("Seg", "same", QJsonObject{{"img", c.img}});
        EXPECT_EQ(r.value("code").toInt(), 132);
        EXPECT_EQ(r.value("msg").toString(), errorText(132));
        // A failure answers with the input path as imgFile, not the output path.
        EXPECT_EQ(r.value("data").toObject().value("imgFile").toString(), c.img);
        EXPECT_FALSE(QFile::exists(imgDir + "/same.jpg"));
    }

    // No "data": the defaults, an empty path.
    client.send(QByteArray("{\"type\":\"Seg\",\"key\":\"nodata\"}"));
    r = client.reply();
    EXPECT_EQ(r.value("code").toInt(), 132);
    EXPECT_EQ(r.value("data").toObject().value("imgFile").toString(), QString());

    // No key: a generated one names the file.
    client.send(QByteArray("{\"type\":\"Seg\",\"data\":{\"img\":\"") + photo("p011.jpg").toUtf8() + "\"}}");
    r = client.reply();
    const QString key = r.value("key").toString();
    // The generated key must be hex, and the output file is named after it.
    ASSERT_TRUE(isHexKey(key)) << key.toStdString();
    EXPECT_EQ(r.value("code").toInt(), 0);
    EXPECT_EQ(r.value("data").toObject().value("imgFile").toString(), imgDir + "/" + key + ".jpg");
    EXPECT_TRUE(QFile::exists(imgDir + "/" + key + ".jpg"));

    // Undecodable data: 139 without data.
    r = call("Seg", "bad", QJsonObject{{"img", photo("p011.jpg")}, {"bgColor", 7}});
    EXPECT_EQ(r.value("code").toInt(), 139);
    EXPECT_FALSE(r.contains("data"));
}

TEST_F(GrellServices, SegWithoutModelsAnswers130)
{
    startWorker(false);
    const QJsonObject r = call("Seg", "nomodel", QJsonObject{{"img", photo("p011.jpg")}});
    // Without models Seg answers 130, echoes the input as imgFile and writes no output file.
    EXPECT_EQ(r.value("code").toInt(), 130);
    EXPECT_EQ(r.value("data").toObject().value("imgFile").toString(), photo("p011.jpg"));
    EXPECT_FALSE(QFile::exists(imgDir + "/nomodel.jpg"));

    // A photo that lies at the output path itself is the caller's: a failure leaves it in place.
    QDir().mkpath(imgDir);
    QFile src(photo("p011.jpg"));
    ASSERT_TRUE(src.open(QIODevice::ReadOnly));
    const struct {
        const char *what;
        QByteArray bytes;
        int code;
    } cases[] = {
        {"photo, kit not loaded", src.readAll(), 130},
        {"no image", QByteArray("not an image"), 132},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString own = imgDir + "/own.jpg";
        QFile f(own);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();
        const QJsonObject o = call("Seg", "own", QJsonObject{{"img", own}});
        EXPECT_EQ(o.value("code").toInt(), c.code);
        EXPECT_EQ(o.value("data").toObject().value("imgFile").toString(), own);
        // Reopening and comparing the bytes shows that the file at the output path was neither
        // deleted nor rewritten.
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << "the caller's photo is gone";
        EXPECT_EQ(f.readAll(), c.bytes);
    }
}
