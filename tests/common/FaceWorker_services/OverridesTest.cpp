// The compliance-output request: its free-map decoding and the per-request overrides; the pixel cap
// that every service applies before analysis.

#include "common/FaceWorker/FWOutputCompliancePhoto.h"
#include "common/FaceWorker/FWServiceUtil.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

namespace {

// The key defaults of kolv.ini, as the worker loads them.
FW::ReviewConfig base()
{
    FW::ReviewConfig c;
    c.sharpness = 90;
    c.eyeOpen = true;
    c.noGlass = true;
    c.pitch = {-15, 15};
    c.color = QColor("#FFFFFF");
    c.imageSize = QSize(480, 640);
    c.fileSize = {20, 40};
    c.bStretch = true;
    return c;
}

QVariantHash dataOf(const char *json)
{
    return QJsonDocument::fromJson(json).object().toVariantHash();
}

} // namespace

TEST(ComplianceRequest, FromJsonNeedsDataWithImg)
{
    const struct {
        const char *json;
        bool ok;
        const char *key;
        const char *img;
    } cases[] = {
        {R"({"type":"X","key":"k1","data":{"img":"/a.jpg","pitch":"1,2"}})", true, "k1", "/a.jpg"},
        {R"({"key":5,"data":{"img":7}})", true, "", ""},
        {R"({"key":"k","data":{"pitch":"1,2"}})", false, "k", ""},
        {R"({"key":"k","data":[{"img":"/a.jpg"}]})", false, "k", ""},
        {R"({"key":"k"})", false, "k", ""},
        {R"(not json)", false, "", ""},
        {R"([1,2])", false, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        StReq_OutputCompliancePhoto req;
        EXPECT_EQ(req.type, QString("OutputCompliancePhoto"));
        EXPECT_EQ(req.fromJson(c.json), c.ok);
        if (c.ok) {
            EXPECT_EQ(req.key, QString(c.key));
            EXPECT_EQ(req.img, QString(c.img));
            EXPECT_TRUE(req.data.contains("img"));
        }
    }
    StReq_OutputCompliancePhoto req;
    ASSERT_TRUE(req.fromJson(R"({"key":"k1","data":{"img":"/a.jpg","yaw":"-3,3"}})"));
    const QJsonObject back = QJsonDocument::fromJson(req.toJson()).object();
    EXPECT_EQ(back.value("type").toString(), QString("OutputCompliancePhoto"));
    EXPECT_EQ(back.value("data").toObject().value("img").toString(), QString("/a.jpg"));
    EXPECT_EQ(back.value("data").toObject().value("yaw").toString(), QString("-3,3"));
}

TEST(ComplianceOverrides, EachKeyReplacesItsMemberAsItsTypeReads)
{
    FW::ReviewConfig c = base();
    ASSERT_TRUE(FWOutputCompliancePhoto::applyOverrides(
        dataOf(R"({"img":"/x.jpg","sharpness":"70","eyeOpen":false,"mouthClose":true,"noGlass":false,
                   "pitch":"5,-5","yaw":15,"roll":" 2 , 8 ","faceTop":"1,2","faceWidth":"3,4","xMidOffset":"5,6",
                   "bodyTop":"7,8","humanConfidence":0.95,"eyeConfidence":"0.5","mouthConfidence":0,
                   "bgColor":"#0000FF","imageWidth":600,"stretch":false,"fileSizeKB":"10,30"})"),
        c));
    EXPECT_EQ(c.sharpness, 70);
    EXPECT_FALSE(c.eyeOpen);
    EXPECT_TRUE(c.mouthClose);
    EXPECT_FALSE(c.noGlass);
    EXPECT_EQ(c.pitch, FW::Range(-5, 5));
    EXPECT_EQ(c.yaw, FW::Range(-100, 100)); // a number is one part
    EXPECT_EQ(c.roll, FW::Range(2, 8));
    EXPECT_EQ(c.top, FW::Range(1, 2));
    EXPECT_EQ(c.width, FW::Range(3, 4));
    EXPECT_EQ(c.xMidOffset, FW::Range(5, 6));
    EXPECT_EQ(c.bodyTop, FW::Range(7, 8));
    EXPECT_FLOAT_EQ(c.confidence.human, 0.95f);
    EXPECT_FLOAT_EQ(c.confidence.eye, 0.5f);
    EXPECT_FLOAT_EQ(c.confidence.mouth, 0.0f);
    EXPECT_EQ(c.color, QColor("#0000FF"));
    EXPECT_EQ(c.imageSize, QSize(600, 640));
    EXPECT_FALSE(c.bStretch);
    EXPECT_EQ(c.fileSize, FW::Range(10, 30));

    // Untouched without keys; "img" and unknown keys change nothing.
    FW::ReviewConfig d = base();
    ASSERT_TRUE(FWOutputCompliancePhoto::applyOverrides(dataOf(R"({"img":"/x.jpg","noMask":false,"cpos":1})"), d));
    EXPECT_EQ(d.pitch, base().pitch);
    EXPECT_TRUE(d.noMask == base().noMask);
    EXPECT_EQ(d.cpos, base().cpos);
    EXPECT_EQ(d.imageSize, base().imageSize);
}

TEST(ComplianceOverrides, NullStillOverridesWithTheFailureValue)
{
    FW::ReviewConfig c = base();
    ASSERT_TRUE(FWOutputCompliancePhoto::applyOverrides(
        dataOf(R"({"sharpness":null,"eyeOpen":null,"pitch":null,"humanConfidence":null,"bgColor":"nosuch",
                   "faceTop":null,"faceWidth":null,"xMidOffset":null,"bodyTop":null,"fileSizeKB":null})"),
        c));
    EXPECT_EQ(c.sharpness, 0);
    EXPECT_FALSE(c.eyeOpen);
    EXPECT_EQ(c.pitch, FW::Range(-100, 100));
    for (const FW::Range &r : {c.top, c.width, c.xMidOffset, c.bodyTop, c.fileSize})
        EXPECT_EQ(r, FW::Range(-100, 100));
    EXPECT_FLOAT_EQ(c.confidence.human, 0.0f);
    EXPECT_FALSE(c.color.isValid());
}

TEST(ComplianceOverrides, SizesAndThresholdsOutsideSaneBoundsAreRefused)
{
    const struct {
        const char *json;
        bool ok;
    } cases[] = {
        {R"({"imageWidth":1,"imageHeight":1})", true},
        {R"({"imageWidth":4096,"imageHeight":506})", true},  // 2072576 pixels
        {R"({"imageWidth":1920,"imageHeight":1080})", true}, // exactly the cap
        {R"({"imageWidth":1921,"imageHeight":1080})", false},
        {R"({"imageWidth":4097,"imageHeight":10})", false},
        {R"({"imageWidth":0})", false},
        {R"({"imageHeight":null})", false},
        {R"({"imageHeight":-640})", false},
        {R"({"imageWidth":"wide"})", false},
        {R"({"humanConfidence":1})", true},
        {R"({"humanConfidence":"0"})", true},
        {R"({"humanConfidence":1.0001})", false},
        {R"({"eyeConfidence":-0.01})", false},
        {R"({"mouthConfidence":"nan"})", false},
        {R"({"mouthConfidence":"-inf"})", false},
        {R"({"eyeConfidence":"1e40"})", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        FW::ReviewConfig conf = base();
        EXPECT_EQ(FWOutputCompliancePhoto::applyOverrides(dataOf(c.json), conf), c.ok);
    }
}

// Range overrides on the 480 x 640 target: each is read as its row says, and the request is refused
// (139) only where no photo of the target could ever meet the range. With the framing off, the
// checks measure the photo as analysed, of any size within the pixel cap.
TEST(ComplianceOverrides, RangesAreRefusedOnlyWhereNoPhotoCanMeetThem)
{
    enum Answer { Reviewed, Refused139 };
    enum Framing { Framed, Unframed };
    const struct {
        const char *json;
        Answer answer;
        Framing framing = Framed;
    } cases[] = {
        // A null, a one-part number or a text without a comma is -100..100, and a top above the photo
        // is a loose limit, not an impossible one.
        {R"({"faceTop":null})", Reviewed},
        {R"({"bodyTop":null})", Reviewed},
        {R"({"faceWidth":null})", Reviewed},
        {R"({"xMidOffset":null})", Reviewed},
        {R"({"fileSizeKB":null})", Reviewed},
        {R"({"faceTop":15})", Reviewed},
        {R"({"bodyTop":"300"})", Reviewed},
        {R"({"faceTop":"-20,300"})", Reviewed},
        {R"({"bodyTop":"-5,200"})", Reviewed},
        {R"({"bodyTop":"-50,110"})", Reviewed},
        {R"({"bodyTop":"-2147483648,0"})", Reviewed},
        {R"({"faceWidth":"-10,1"})", Reviewed},
        {R"({"fileSizeKB":"-5,30"})", Reviewed},
        // A top on the photo's last row is the lowest there is; the framing needs a row of body below it.
        {R"({"bodyTop":"639,700"})", Reviewed},
        {R"({"bodyTop":"640,640"})", Refused139},
        {R"({"bodyTop":"700,640"})", Refused139}, // read lowest first: 640,700
        {R"({"bodyTop":"640,50"})", Reviewed},
        {R"({"bodyTop":"0,0"})", Reviewed},
        {R"({"bodyTop":"110,110"})", Reviewed},
        {R"({"bodyTop":"640,640","imageHeight":641})", Reviewed},
        // The framing enlarges a body to the band's shortest height, 480 wide, within 2^26 pixels:
        // 480 x 139810 fits, 480 x 139811 does not.
        {R"({"bodyTop":"-1000000,-139170"})", Reviewed},
        {R"({"bodyTop":"-1000000,-139171"})", Refused139},
        {R"({"bodyTop":"-1000000,-500000"})", Refused139},
        {R"({"bodyTop":"-2147483648,-2147483648"})", Refused139},
        {R"({"bodyTop":"-1000000,-139171","imageWidth":240})", Reviewed},
        // Without the framing nothing places the body.
        {R"({"bodyTop":"-1000000,-500000"})", Reviewed, Unframed},
        {R"({"bodyTop":"640,640"})", Reviewed, Unframed},
        {R"({"faceTop":"639,639"})", Reviewed},
        {R"({"faceTop":"640,640"})", Refused139},
        {R"({"faceTop":"2147483647,2147483647"})", Refused139},
        {R"({"faceTop":"640,0"})", Reviewed},
        {R"({"faceTop":"640,640"})", Reviewed, Unframed},
        {R"({"faceTop":"0,0"})", Reviewed},
        // A face box may reach past the photo's sides; one no pixel wide is never found.
        {R"({"faceWidth":"480,480"})", Reviewed},
        {R"({"faceWidth":"481,481"})", Reviewed},
        {R"({"faceWidth":"600,480"})", Reviewed},
        {R"({"faceWidth":"0,0"})", Refused139},
        {R"({"faceWidth":"-10,0"})", Refused139},
        {R"({"faceWidth":"0,1"})", Reviewed},
        {R"({"faceWidth":"600,600","imageWidth":600})", Reviewed},
        // A face centre on columns 0..479 is 240 left to 239 right of column 240; 481 columns reach 240.
        {R"({"xMidOffset":"239,239"})", Reviewed},
        {R"({"xMidOffset":"240,240"})", Refused139},
        {R"({"xMidOffset":"240,400"})", Refused139},
        {R"({"xMidOffset":"241,300"})", Refused139},
        {R"({"xMidOffset":"-240,-240"})", Reviewed},
        {R"({"xMidOffset":"-300,-241"})", Refused139},
        {R"({"xMidOffset":"-300,-240"})", Reviewed},
        {R"({"xMidOffset":"0,0"})", Reviewed},
        {R"({"xMidOffset":"240,240","imageWidth":481})", Reviewed},
        {R"({"xMidOffset":"241,241","imageWidth":481})", Refused139},
        // An unframed photo may be wider than the target.
        {R"({"xMidOffset":"240,400"})", Reviewed, Unframed},
        {R"({"xMidOffset":"-300,-241"})", Refused139, Unframed},
        // Up to the raw pixels of the target (900 KB); nothing below 1 KB.
        {R"({"fileSizeKB":"900,900"})", Reviewed},
        {R"({"fileSizeKB":"1000,900"})", Reviewed},
        {R"({"fileSizeKB":"901,1000"})", Refused139},
        {R"({"fileSizeKB":"0,1"})", Reviewed},
        {R"({"fileSizeKB":"0,0"})", Refused139},
        {R"({"fileSizeKB":"-30,-5"})", Refused139},
        {R"({"fileSizeKB":"901,1000"})", Reviewed, Unframed},
        {R"({"fileSizeKB":"0,0"})", Refused139, Unframed},
        // Angles are not sizes.
        {R"({"pitch":"0,0"})", Reviewed},
        {R"({"roll":"180,-180"})", Reviewed},
        {R"({"yaw":null})", Reviewed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.json << (c.framing == Framed ? "" : " unframed"));
        FW::ReviewConfig conf = base();
        conf.bRoiEnable = c.framing == Framed;
        EXPECT_EQ(FWOutputCompliancePhoto::applyOverrides(dataOf(c.json), conf) ? Reviewed : Refused139, c.answer);
    }
}

// Images above 1920 x 1080 pixels shrink to fit it; a side never shrinks to nothing, however thin the strip.
TEST(PixelCap, ReducesToFitAndKeepsEverySide)
{
    const struct {
        int cols, rows;
        bool reduced;
        int outCols, outRows;
    } cases[] = {
        {1920, 1080, false, 1920, 1080},
        {1080, 1920, false, 1080, 1920},
        {2250, 2750, true, 884, 1080},
        {4000, 3000, true, 1440, 1080},
        {120000, 20, true, 1920, 1},
        {20, 120000, true, 1, 1080},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << "x" << c.rows);
        cv::Mat img(c.rows, c.cols, CV_8UC3, cv::Scalar(10, 20, 30));
        EXPECT_EQ(FW::reduceToPixelCap(img), c.reduced);
        EXPECT_EQ(img.cols, c.outCols);
        EXPECT_EQ(img.rows, c.outRows);
        EXPECT_EQ(img.at<cv::Vec3b>(img.rows - 1, img.cols - 1), cv::Vec3b(10, 20, 30));
    }
}
