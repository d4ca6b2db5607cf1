// Body search and framing on generated images whose crop is worked out by hand.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <limits>

#include "common/FaceWorker/Framing.h"
#include "common/FaceWorker/Reviewer.h"
#include "TestSupport.h"

namespace {

const cv::Scalar kWhite(255, 255, 255);

// White image with a black body rectangle.
cv::Mat bodyImage(int cols, int rows, const cv::Rect &body)
{
    cv::Mat img(rows, cols, CV_8UC3, kWhite);
    img(body).setTo(cv::Scalar(0, 0, 0));
    return img;
}

bool same(const cv::Mat &a, const cv::Mat &b)
{
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(FwFindBodyRect, RunsOfFifteen)
{
    const QColor white("#FFFFFF");
    const struct
    {
        const char *name;
        cv::Mat img;
        QRect body;
    } table[] = {
        {"solid body", bodyImage(100, 100, {20, 30, 40, 50}), QRect(20, 30, 40, 50)},
        {"all background", bodyImage(100, 100, {0, 0, 0, 0}), QRect(0, 0, 100, 100)},
        {"band of 14 rows", bodyImage(100, 100, {0, 10, 100, 14}), QRect(0, 0, 100, 100)},
        {"band of 15 rows", bodyImage(100, 100, {0, 10, 100, 15}), QRect(0, 10, 100, 15)},
        {"smaller than a run", bodyImage(14, 14, {0, 0, 14, 14}), QRect(0, 0, 14, 14)},
        {"body at the borders", bodyImage(60, 70, {0, 0, 60, 70}), QRect(0, 0, 60, 70)},
    };
    for (const auto &c : table) {
        for (int kind : {0, 1, 2})
            EXPECT_EQ(FW::findBodyRect(c.img, white, kind), c.body) << c.name << " kind " << kind;
    }
    // A run broken by one background row starts again.
    cv::Mat broken = bodyImage(100, 100, {0, 10, 100, 30});
    broken.row(20).setTo(kWhite);
    EXPECT_EQ(FW::findBodyRect(broken, white, 2).top(), 21);
    // An unknown kind sees no background at all.
    EXPECT_EQ(FW::findBodyRect(bodyImage(100, 100, {20, 30, 40, 50}), white, 9), QRect(0, 0, 100, 100));
    EXPECT_EQ(FW::findBodyRect(cv::Mat(), white, 2), QRect(0, 0, 0, 0));
}

TEST(FwVcoverMirror, BackAndForthOverTheBand)
{
    cv::Mat q(6, 2, CV_8UC1);
    for (int r = 0; r < 6; ++r)
        q.row(r).setTo(r);
    cv::Mat dst(16, 4, CV_8UC1, cv::Scalar(99));
    FW::vcoverMirror(q, dst, 3);
    // q at rows 10..15, columns 1..2; rows 9..0 take 0,1,2,1,0,1,2,1,0,1.
    const int expected[10] = {1, 0, 1, 2, 1, 0, 1, 2, 1, 0};
    for (int r = 0; r < 10; ++r) {
        EXPECT_EQ(dst.at<uchar>(r, 1), expected[r]) << r;
        EXPECT_EQ(dst.at<uchar>(r, 0), 99);
        EXPECT_EQ(dst.at<uchar>(r, 3), 99);
    }
    cv::Mat one(16, 4, CV_8UC1, cv::Scalar(99));
    FW::vcoverMirror(q, one, 1);
    for (int r = 0; r < 10; ++r)
        EXPECT_EQ(one.at<uchar>(r, 2), 0) << r;
    cv::Mat none(16, 4, CV_8UC1, cv::Scalar(99));
    FW::vcoverMirror(q, none, 0);
    EXPECT_EQ(none.at<uchar>(9, 1), 99);
}

class FwRoi3 : public ::testing::Test
{
protected:
    FW::ReviewConfig cfg = defaultConfig(); // 480 x 640, body top 50..110: heights 530..590
    Fkit::StFaceAttr face;
    LogCapture log;

    int frame(const cv::Mat &src, cv::Mat &dst)
    {
        const FW::Reviewer reviewer(&cfg);
        return reviewer.roi3(face, src, dst);
    }
    std::string logText() const { return log.lines.join(" | ").toStdString(); }
};

TEST_F(FwRoi3, ShrinkWideBodyThenCutTallBody)
{
    const cv::Mat src = bodyImage(800, 1000, {100, 150, 600, 850});
    cv::Mat dst;
    ASSERT_EQ(frame(src, dst), 0);
    EXPECT_TRUE(log.has("pic(800x1000), face(100,150,600x850)")) << logText();
    EXPECT_TRUE(log.has("pic(640x800), face(80,120,480x680)")) << logText();
    cv::Mat scaled;
    cv::resize(src, scaled, cv::Size(640, 800), 0, 0, cv::INTER_AREA);
    EXPECT_TRUE(same(dst, scaled(cv::Rect(80, 70, 480, 640)))); // body top at row 50
}

TEST_F(FwRoi3, ShortImageMirrorsTheBandAboveTheBody)
{
    cv::Mat src = bodyImage(480, 600, {0, 20, 480, 560});
    for (int r = 0; r < 20; ++r)
        src.row(r).setTo(cv::Scalar::all(255 - r)); // light greys: still background
    cv::Mat dst;
    ASSERT_EQ(frame(src, dst), 0);
    ASSERT_EQ(dst.size(), cv::Size(480, 640));
    EXPECT_TRUE(same(dst.rowRange(60, 640), src.rowRange(0, 580)));
    // Rows 59..0 take rows 0..19, 18..0, 1..17 of the band: row 0 holds row 17.
    for (int k = 0; k < 60; ++k) {
        const int p = k % 38;
        const int from = p < 20 ? p : 38 - p;
        EXPECT_TRUE(same(dst.row(59 - k), src.row(from))) << "row " << 59 - k;
    }
    EXPECT_EQ(dst.at<cv::Vec3b>(0, 0)[0], 255 - 17);
}

TEST_F(FwRoi3, BodyAtTheTopLeavesPlainColourAbove)
{
    cfg.color = QColor("#FFFFFF");
    const cv::Mat src = bodyImage(480, 600, {0, 0, 480, 580});
    cv::Mat dst;
    ASSERT_EQ(frame(src, dst), 0);
    EXPECT_TRUE(same(dst.rowRange(60, 640), src.rowRange(0, 580)));
    EXPECT_EQ(cv::countNonZero(dst.rowRange(0, 60).reshape(1) != 255), 0);
}

TEST_F(FwRoi3, BodyInTheBandIsCutWithoutResampling)
{
    const cv::Mat src = bodyImage(480, 800, {0, 200, 480, 530});
    cv::Mat dst;
    ASSERT_EQ(frame(src, dst), 0);
    EXPECT_TRUE(same(dst, src(cv::Rect(0, 90, 480, 640))));
    EXPECT_TRUE(log.has("pic(480x800), face(0,200,480x530)")) << logText();

    // Wider than the target and in the band: centred, still not resampled.
    const cv::Mat wide = bodyImage(700, 800, {101, 200, 500, 590});
    ASSERT_EQ(frame(wide, dst), 0);
    EXPECT_TRUE(same(dst, wide(cv::Rect(111, 150, 480, 640))));
}

// 320 wide at x = 3, y = 43: the factor 1.5 puts x and y and the row count on .5, where qRound
// rounds up (5, 65, 605) and cvRound to even (4, 64, 604).
TEST_F(FwRoi3, NarrowBodyIsScaledWithQtRounding)
{
    const cv::Mat src = bodyImage(400, 403, {3, 43, 320, 360});
    cv::Mat dst;
    ASSERT_EQ(frame(src, dst), 0);
    EXPECT_TRUE(log.has("pic(400x403), face(3,43,320x360)")) << logText();
    EXPECT_TRUE(log.has("pic(600x605), face(5,65,480x540)")) << logText();

    cv::Mat scaled;
    cv::resize(src, scaled, cv::Size(600, 605), 0, 0, cv::INTER_LINEAR);
    const cv::Mat q = scaled(cv::Rect(5, 0, 480, 605));
    cv::Mat expected(640, 480, CV_8UC3, kWhite);
    q.copyTo(expected.rowRange(35, 640));
    for (int k = 0; k < 35; ++k)
        q.row(k).copyTo(expected.row(34 - k));
    EXPECT_TRUE(same(dst, expected));
}

TEST_F(FwRoi3, ShortBodyIsEnlargedFromTheInput)
{
    // Width already 480, height 400 < 530: c2 = 1.325 on the input.
    const cv::Mat src = bodyImage(480, 500, {0, 100, 480, 400});
    cv::Mat dst;
    ASSERT_EQ(frame(src, dst), 0);
    // 636 columns, 663 rows; x 0, y qRound(132.5) = 133, w 636 -> left (636 - 480) / 2 = 78.
    EXPECT_TRUE(log.has("pic(636x663), face(0,133,480x530)")) << logText();
    cv::Mat big;
    cv::resize(src, big, cv::Size(636, 663), 0, 0, cv::INTER_LINEAR);
    EXPECT_TRUE(same(dst, big(cv::Rect(78, 23, 480, 640))));
}

TEST_F(FwRoi3, SameImageAsSourceAndDestination)
{
    // Already 480 x 640; the body ends 10 rows above the bottom, so rows are mirrored in.
    cv::Mat img = bodyImage(480, 640, {0, 100, 480, 530});
    for (int r = 0; r < 100; ++r)
        img.row(r).setTo(cv::Scalar::all(255 - r % 20));
    const cv::Mat original = img.clone();
    ASSERT_EQ(frame(img, img), 0);
    ASSERT_EQ(img.size(), cv::Size(480, 640));
    EXPECT_TRUE(same(img.rowRange(10, 640), original.rowRange(0, 630)));
    for (int k = 0; k < 10; ++k)
        EXPECT_TRUE(same(img.row(9 - k), original.row(k))) << k;

    // And the shrinking road in place.
    cv::Mat big = bodyImage(800, 1000, {100, 150, 600, 850});
    const cv::Mat bigCopy = big.clone();
    ASSERT_EQ(frame(big, big), 0);
    cv::Mat scaled;
    cv::resize(bigCopy, scaled, cv::Size(640, 800), 0, 0, cv::INTER_AREA);
    EXPECT_TRUE(same(big, scaled(cv::Rect(80, 70, 480, 640))));
}

TEST_F(FwRoi3, AlwaysTheConfiguredSize)
{
    const struct
    {
        const char *name;
        cv::Mat img;
    } table[] = {
        {"all background", cv::Mat(640, 480, CV_8UC3, kWhite)},
        {"all body", cv::Mat(300, 200, CV_8UC3, cv::Scalar(0, 0, 0))},
        {"tiny", bodyImage(10, 10, {2, 2, 5, 5})},
        {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar(0, 0, 0))},
        {"body in the corner", bodyImage(600, 600, {400, 400, 200, 200})},
        {"body at the bottom right", bodyImage(300, 300, {200, 200, 100, 100})},
    };
    for (const auto &c : table) {
        for (int kind : {0, 2, 7}) {
            cfg.ctype = kind;
            cv::Mat dst;
            EXPECT_EQ(frame(c.img, dst), 0) << c.name << " kind " << kind;
            EXPECT_EQ(dst.size(), cv::Size(480, 640)) << c.name << " kind " << kind;
            EXPECT_EQ(dst.type(), CV_8UC3);
        }
    }
    cfg.imageSize = QSize(300, 200);
    cfg.bodyTop = {0, 190};
    cv::Mat dst;
    ASSERT_EQ(frame(bodyImage(640, 480, {100, 100, 200, 380}), dst), 0);
    EXPECT_EQ(dst.size(), cv::Size(300, 200));
}

// A body top may lie far above the photo, as far as an int goes, wherever the framing can still
// place a body.
TEST_F(FwRoi3, BodyTopRangesReachingFarAboveThePhoto)
{
    const cv::Mat src = bodyImage(480, 640, {0, 100, 480, 500}); // shorter than 640 - 110
    const int lowest = std::numeric_limits<int>::min();
    const int highest = std::numeric_limits<int>::max();
    cfg.bodyTop = {-50, 110};
    cv::Mat usual;
    ASSERT_EQ(frame(src, usual), 0);
    const struct
    {
        FW::Range bodyTop;
        int code;
        bool likeUsual; // the minimum plays no part for this body
    } table[] = {
        {{lowest, 110}, 0, true},
        {{-5, 200}, 0, false},
        {{lowest, highest}, 0, false},
        {{-100, 100}, 0, false},
        // A band whose shortest body, 480 wide, no image the framing makes can hold: refused as a
        // setting before the photo is looked at.
        {{lowest, lowest}, 133, false},
        {{-2147483000, -2147483000}, 133, false},
        {{-1000000, -500000}, 133, false},
        {{-1000000, -139171}, 133, false},
    };
    for (const auto &c : table) {
        SCOPED_TRACE(c.bodyTop.toString().toStdString());
        cfg.bodyTop = c.bodyTop;
        cv::Mat dst(5, 5, CV_8UC3, cv::Scalar(1, 2, 3));
        EXPECT_EQ(frame(src, dst), c.code);
        EXPECT_EQ(dst.size(), c.code == 0 ? cv::Size(480, 640) : cv::Size(5, 5));
        if (c.likeUsual) {
            EXPECT_TRUE(same(dst, usual));
        }
    }
}

TEST_F(FwRoi3, DegenerateInputGivesACodeAndLeavesTheImage)
{
    const cv::Mat src = bodyImage(480, 640, {100, 100, 200, 500});
    const struct
    {
        const char *name;
        QSize size;
        FW::Range bodyTop;
        cv::Mat img;
        int code;
    } table[] = {
        {"no target size", QSize(0, 0), {50, 110}, src, 133},
        {"negative width", QSize(-480, 640), {50, 110}, src, 133},
        {"body top below the photo", QSize(480, 640), {640, 700}, src, 133},
        {"empty image", QSize(480, 640), {50, 110}, cv::Mat(), 132},
        {"grey image", QSize(480, 640), {50, 110}, cv::Mat(640, 480, CV_8UC1, cv::Scalar(0)), 132},
        // 1920 x 1 shrinks to a body of no rows and would need a quarter of a million columns.
        {"flat sliver", QSize(480, 640), {50, 110}, cv::Mat(1, 1920, CV_8UC3, cv::Scalar(0, 0, 0)), 132},
        {"tall sliver", QSize(480, 640), {50, 110}, cv::Mat(1080, 3, CV_8UC3, cv::Scalar(0, 0, 0)), 132},
        {"tiny body in a large photo", QSize(480, 640), {50, 110}, bodyImage(1920, 1080, {1890, 1050, 30, 30}), 132},
    };
    for (const auto &c : table) {
        cfg.imageSize = c.size;
        cfg.bodyTop = c.bodyTop;
        cv::Mat dst(5, 5, CV_8UC3, cv::Scalar(1, 2, 3));
        EXPECT_EQ(frame(c.img, dst), c.code) << c.name;
        EXPECT_EQ(dst.size(), cv::Size(5, 5)) << c.name;
    }
}

} // namespace
