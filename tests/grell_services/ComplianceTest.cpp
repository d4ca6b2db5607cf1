// "OutputCompliancePhoto" through the worker's socket.

#include "GrellFixture.h"

#include <QFileInfo>
#include <QJsonArray>

using namespace grelltest;

namespace {

QJsonObject dataOf(const QJsonObject &r)
{
    return r.value("data").toObject();
}

// Mean colour (B, G, R) of the output's top corners.
cv::Scalar cornerMean(const cv::Mat &img)
{
    const int s = 20;
    return (cv::mean(img(cv::Rect(0, 0, s, s))) + cv::mean(img(cv::Rect(img.cols - s, 0, s, s)))) / 2;
}

} // namespace

TEST_F(GrellServices, ComplianceRefusesBadEnvelopesAndInsaneOverrides)
{
    startWorker(false); // refused before any photo is read
    const QString img = photo("p011.jpg");
    const struct {
        const char *what;
        QJsonObject data;
    } insane[] = {
        {"width above 4096", QJsonObject{{"imageWidth", 5000}}},
        {"width 0", QJsonObject{{"imageWidth", 0}}},
        {"width null", QJsonObject{{"imageWidth", QJsonValue()}}},
        {"negative height", QJsonObject{{"imageHeight", -1}}},
        {"area above 1920 x 1080", QJsonObject{{"imageWidth", 2000}, {"imageHeight", 2000}}},
        {"not a number", QJsonObject{{"imageHeight", "tall"}}},
        {"confidence above 1", QJsonObject{{"humanConfidence", 1.5}}},
        {"confidence below 0", QJsonObject{{"mouthConfidence", -0.1}}},
        {"confidence nan", QJsonObject{{"eyeConfidence", "nan"}}},
        {"confidence inf", QJsonObject{{"eyeConfidence", "inf"}}},
        {"body top the framing cannot reach", QJsonObject{{"bodyTop", "-1000000,-500000"}}},
        {"offset no face centre gives", QJsonObject{{"xMidOffset", "240,400"}}},
    };
    for (const auto &c : insane) {
        SCOPED_TRACE(c.what);
        QJsonObject data = c.data;
        data.insert("img", img);
        const QJsonObject r = call("OutputCompliancePhoto", "ocp", data);
        EXPECT_EQ(r.value("type").toString(), QString("OutputCompliancePhoto"));
        EXPECT_EQ(r.value("key").toString(), QString("ocp"));
        EXPECT_EQ(r.value("code").toInt(), 139);
        EXPECT_EQ(dataOf(r).value("imgFile").toString(), img);
        EXPECT_FALSE(QFile::exists(imgDir + "/ocp.jpg"));
    }

    // Envelopes whose data is no object or has no "img": 139 without data.
    const QByteArray frames[] = {
        "{\"type\":\"OutputCompliancePhoto\",\"key\":\"env\",\"data\":[1,2]}",
        "{\"type\":\"OutputCompliancePhoto\",\"key\":\"env\",\"data\":{\"pitch\":\"-5,5\"}}",
        "{\"type\":\"OutputCompliancePhoto\",\"key\":\"env\"}",
    };
    for (const QByteArray &f : frames) {
        SCOPED_TRACE(f.constData());
        client.send(f);
        const QJsonObject r = client.reply();
        EXPECT_EQ(r.value("key").toString(), QString("env"));
        EXPECT_EQ(r.value("code").toInt(), 139);
        EXPECT_FALSE(r.contains("data"));
    }

    // No key: a generated one, never an empty name for the output photo.
    client.send("{\"type\":\"OutputCompliancePhoto\",\"data\":{\"img\":\"" + tmpPath("missing.jpg").toUtf8() + "\"}}");
    const QJsonObject r = client.reply();
    EXPECT_TRUE(isHexKey(r.value("key").toString())) << r.value("key").toString().toStdString();
    EXPECT_EQ(r.value("code").toInt(), 122);
    EXPECT_EQ(dataOf(r).value("detail").toString(), QString::fromUtf8("文件不存在"));
    EXPECT_EQ(dataOf(r).value("imgFile").toString(), tmpPath("missing.jpg"));
}

TEST_F(GrellServices, ComplianceWritesThePhotoWithTheRequestsSettings)
{
    REQUIRE_MODELS();
    setIni("Review/CheckFileSizeEnable", 0);
    startWorker(true);
    const QString img = photo("p011.jpg");

    // Only "img": the worker's own configuration (480 x 640).
    QJsonObject r = call("OutputCompliancePhoto", "plain", QJsonObject{{"img", img}});
    ASSERT_EQ(r.value("code").toInt(), 0) << dataOf(r).value("detail").toString().toStdString();
    EXPECT_EQ(dataOf(r).value("imgFile").toString(), imgDir + "/plain.jpg");
    EXPECT_EQ(dataOf(r).value("detail").toString(), QString());
    cv::Mat out = cv::imread((imgDir + "/plain.jpg").toStdString());
    EXPECT_EQ(out.cols, 480);
    EXPECT_EQ(out.rows, 640);
    EXPECT_TRUE(log().contains("use config"));

    // Width alone: the configured height stays (box ranges opened, as a wider frame shows the face wider).
    r = call("OutputCompliancePhoto", "wide",
             QJsonObject{{"img", img}, {"imageWidth", 600}, {"faceWidth", "0,1000"}, {"faceTop", "0,1000"},
                         {"xMidOffset", "-1000,1000"}});
    ASSERT_EQ(r.value("code").toInt(), 0) << dataOf(r).value("detail").toString().toStdString();
    out = cv::imread((imgDir + "/wide.jpg").toStdString());
    EXPECT_EQ(out.cols, 600);
    EXPECT_EQ(out.rows, 640);

    // The file-size range applies although the size check is off in the settings.
    r = call("OutputCompliancePhoto", "small", QJsonObject{{"img", img}, {"fileSizeKB", "10,30"}});
    ASSERT_EQ(r.value("code").toInt(), 0) << dataOf(r).value("detail").toString().toStdString();
    const qint64 bytes = QFileInfo(imgDir + "/small.jpg").size();
    EXPECT_GE(bytes, 10 * 1024);
    EXPECT_LE(bytes, 30 * 1024);

    // A colour for this request only.
    r = call("OutputCompliancePhoto", "red", QJsonObject{{"img", img}, {"bgColor", "#FF0000"}});
    ASSERT_EQ(r.value("code").toInt(), 0) << dataOf(r).value("detail").toString().toStdString();
    const cv::Scalar red = cornerMean(cv::imread((imgDir + "/red.jpg").toStdString()));
    EXPECT_GT(red[2], 200);
    EXPECT_LT(red[1], 60);
    r = call("OutputCompliancePhoto", "after", QJsonObject{{"img", img}});
    ASSERT_EQ(r.value("code").toInt(), 0);
    const cv::Scalar after = cornerMean(cv::imread((imgDir + "/after.jpg").toStdString()));
    EXPECT_LT(after[2] - after[1], 30) << "the red background outlived its request";
}

TEST_F(GrellServices, ComplianceReportsEveryFailingReasonAndLeavesNoPhoto)
{
    REQUIRE_MODELS();
    startWorker(true);
    const QString img = photo("p011.jpg");

    // Pose ranges no frontal face meets: both reasons, joined with ",".
    QJsonObject r = call("OutputCompliancePhoto", "pose",
                         QJsonObject{{"img", img}, {"pitch", "60,50"}, {"yaw", "50,60"}});
    const int code = r.value("code").toInt();
    EXPECT_TRUE(code == 102 || code == 103) << code;
    const QString detail = dataOf(r).value("detail").toString();
    const QStringList reasons = detail.split(',');
    EXPECT_TRUE(reasons.contains(errorText(102))) << detail.toStdString();
    EXPECT_TRUE(reasons.contains(errorText(103))) << detail.toStdString();
    EXPECT_EQ(reasons.first(), errorText(code));
    EXPECT_EQ(dataOf(r).value("imgFile").toString(), img);
    EXPECT_FALSE(QFile::exists(imgDir + "/pose.jpg"));

    // The override ended with its request: the same key now passes, then fails again.
    r = call("OutputCompliancePhoto", "pose", QJsonObject{{"img", img}});
    ASSERT_EQ(r.value("code").toInt(), 0);
    ASSERT_TRUE(QFile::exists(imgDir + "/pose.jpg"));
    r = call("OutputCompliancePhoto", "pose", QJsonObject{{"img", photo("p002.png")}});
    EXPECT_EQ(r.value("code").toInt(), 107);
    EXPECT_EQ(dataOf(r).value("detail").toString(), QString::fromUtf8("未检测到人脸"));
    EXPECT_EQ(dataOf(r).value("imgFile").toString(), photo("p002.png"));
    EXPECT_FALSE(QFile::exists(imgDir + "/pose.jpg"));

    // Confidence as a number or as text is one threshold; null switches a rule off.
    for (const QJsonValue &v : {QJsonValue(0.95), QJsonValue("0.95")}) {
        r = call("OutputCompliancePhoto", "conf", QJsonObject{{"img", img}, {"humanConfidence", v}, {"eyeOpen", QJsonValue()}});
        EXPECT_EQ(r.value("code").toInt(), 0) << dataOf(r).value("detail").toString().toStdString();
    }
}

// Ranges a request leaves loose (null, one part, a minimum above the photo) are read as the
// override table says, and the review runs with them: its own code, never 139.
TEST_F(GrellServices, ComplianceReviewsWithLooseRanges)
{
    REQUIRE_MODELS();
    startWorker(true);
    const QString img = photo("p011.jpg");
    const struct {
        const char *field;
        QJsonValue value;
        int code;
    } cases[] = {
        {"faceTop", QJsonValue(), ErrHeadTooLow},     // -100..100: the face starts lower
        {"faceTop", 15, ErrHeadTooLow},               // one part: -100..100 as well
        {"faceWidth", QJsonValue(), ErrFaceTooWide},  // -100..100: the face is wider
        {"bodyTop", QJsonValue(), 0},
        {"faceTop", "-20,300", 0},
        {"bodyTop", "-5,200", 0},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + QJsonDocument(QJsonObject{{"v", c.value}}).toJson(QJsonDocument::Compact).toStdString());
        const QString key = QStringLiteral("loose%1").arg(++n);
        const QJsonObject r = call("OutputCompliancePhoto", key,
                                   QJsonObject{{"img", img}, {"bgColor", "#65899A"}, {"stretch", true}, {c.field, c.value}});
        const QString detail = dataOf(r).value("detail").toString();
        EXPECT_EQ(r.value("code").toInt(-1), c.code) << detail.toStdString();
        if (c.code == 0) {
            EXPECT_EQ(dataOf(r).value("imgFile").toString(), imgDir + "/" + key + ".jpg");
            EXPECT_TRUE(QFile::exists(imgDir + "/" + key + ".jpg"));
        } else {
            EXPECT_EQ(dataOf(r).value("imgFile").toString(), img);
            EXPECT_TRUE(detail.split(',').contains(errorText(c.code))) << detail.toStdString();
            EXPECT_FALSE(QFile::exists(imgDir + "/" + key + ".jpg"));
        }
    }
}
