// Diagnostic images: where they go and what they show.
#include <gtest/gtest.h>

#include <QFileInfo>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "common/FaceWorker/Reviewer.h"
#include "TestSupport.h"

namespace {

// Points cfg.tmpDir at a fresh temporary folder, so every path the Reviewer builds lands there.
// The face rectangle is fixed so that the sampled squares have known positions.
class FwTmpImages : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        cfg.tmpDir = dir.path();
        face.rect = QRect(200, 300, 80, 100); // centre row 349: the side squares at rows 342..355
    }
    // The transparent picture with only the given text, as the picture should look when
    // every sampled pixel matches.
    cv::Mat textOnly(const std::string &text) const
    {
        // The same 640 x 480 size as the working image, but in four channels and fully
        // transparent. The count text is drawn opaque in BGR (50, 50, 225) at the bottom left,
        // matching what the Reviewer is expected to draw.
        cv::Mat m(640, 480, CV_8UC4, cv::Scalar(0, 0, 0, 0));
        cv::putText(m, text, cv::Point(6, 634), cv::FONT_HERSHEY_SIMPLEX, 1.0, cv::Scalar(50, 50, 225, 255), 1,
                    cv::LINE_AA);
        return m;
    }
    static bool same(const cv::Mat &a, const cv::Mat &b)
    {
        // A NORM_INF of zero means every channel of every pixel is equal. Size and type are
        // compared first, because cv::norm needs matching operands.
        return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
    }

    QTemporaryDir dir;
    FW::ReviewConfig cfg = defaultConfig();
    Fkit::StFaceAttr face;
    cv::Mat white = cv::Mat(640, 480, CV_8UC3, cv::Scalar(255, 255, 255));
};

TEST_F(FwTmpImages, NamesFollowTheKeyInTheTemporaryFolder)
{
    const FW::Reviewer reviewer(&cfg);
    // Each name is the key plus a suffix. The background check is written as PNG so its
    // transparency survives; the box images are JPEG.
    EXPECT_EQ(reviewer.bgcTmpPath("k1"), dir.path() + "/k1_bgc.png");
    EXPECT_EQ(reviewer.box1TmpPath("k1"), dir.path() + "/k1_box1.jpg");
    EXPECT_EQ(reviewer.box2TmpPath("k1"), dir.path() + "/k1_box2.jpg");
    EXPECT_TRUE(reviewer.saveCheckBgTmpImg(face, white, reviewer.bgcTmpPath("k1")));
    EXPECT_TRUE(reviewer.saveBoxTmpImg(white, reviewer.box1TmpPath("k1"), face.rect));
    EXPECT_TRUE(reviewer.saveBoxTmpImg(white, reviewer.box2TmpPath("k1"), face.rect));
    for (const char *name : {"k1_bgc.png", "k1_box1.jpg", "k1_box2.jpg"})
        EXPECT_TRUE(QFileInfo(dir.filePath(name)).isFile()) << name;
}

TEST_F(FwTmpImages, PlainBackgroundShowsOnlyTheCount)
{
    const FW::Reviewer reviewer(&cfg);
    const QString path = reviewer.bgcTmpPath("plain");
    ASSERT_TRUE(reviewer.saveCheckBgTmpImg(face, white, path));
    const cv::Mat pic = cv::imread(path.toStdString(), cv::IMREAD_UNCHANGED);
    // 784 = 4 × 14 × 14: with the default positions, four 14-pixel squares are sampled. All of
    // them match white, so nothing but the text is opaque.
    EXPECT_TRUE(same(pic, textOnly("pr: 784/784")));
}

TEST_F(FwTmpImages, OffPixelsShowOpaque)
{
    cv::Mat img = white.clone();
    for (int i = 0; i < 10; ++i)
        img.at<cv::Vec3b>(i, i) = cv::Vec3b(10, 20, 30);
    const FW::Reviewer reviewer(&cfg);
    const QString path = reviewer.bgcTmpPath("ten");
    ASSERT_TRUE(reviewer.saveCheckBgTmpImg(face, img, path));
    cv::Mat expected = textOnly("pr: 774/784");
    for (int i = 0; i < 10; ++i)
        expected.at<cv::Vec4b>(i, i) = cv::Vec4b(10, 20, 30, 255);
    EXPECT_TRUE(same(cv::imread(path.toStdString(), cv::IMREAD_UNCHANGED), expected));
}

TEST_F(FwTmpImages, OnlyEnabledSquaresAreSampled)
{
    // cpos 3 leaves two squares, 392 = 2 × 196. The red block fills the left square at face
    // height, and the full count shows that square is not among them.
    cfg.cpos = 3;
    cv::Mat img = white.clone();
    img(cv::Rect(0, 342, 14, 14)).setTo(cv::Scalar(0, 0, 255)); // left square at face height
    const FW::Reviewer reviewer(&cfg);
    const QString path = reviewer.bgcTmpPath("top");
    ASSERT_TRUE(reviewer.saveCheckBgTmpImg(face, img, path));
    EXPECT_TRUE(same(cv::imread(path.toStdString(), cv::IMREAD_UNCHANGED), textOnly("pr: 392/392")));
}

TEST_F(FwTmpImages, BoxImageIsTheWorkingImageWithBoxes)
{
    cv::Mat img = white.clone();
    // A grey block stands in for the body. Its left edge at x 40 should carry the green outline,
    // and the face rectangle's left edge at x 200 the blue one.
    img(cv::Rect(40, 200, 400, 440)).setTo(cv::Scalar(90, 90, 90));
    const FW::Reviewer reviewer(&cfg);
    const QString path = reviewer.box1TmpPath("box");
    ASSERT_TRUE(reviewer.saveBoxTmpImg(img, path, face.rect));
    const cv::Mat pic = cv::imread(path.toStdString());
    ASSERT_EQ(pic.size(), img.size());
    // A green body outline and a blue face outline (quality 60 washes the colours out).
    const cv::Vec3b body = pic.at<cv::Vec3b>(400, 40);
    // The 15 margin allows for the colour loss of JPEG quality 60. The face interior at x 240 must
    // stay grey, with no tint.
    EXPECT_GT(body[1], body[0] + 15);
    EXPECT_GT(body[1], body[2] + 15);
    const cv::Vec3b faceEdge = pic.at<cv::Vec3b>(380, 200);
    EXPECT_GT(faceEdge[0], faceEdge[1] + 15);
    EXPECT_GT(faceEdge[0], faceEdge[2] + 15);
    const cv::Vec3b inside = pic.at<cv::Vec3b>(380, 240);
    EXPECT_NEAR(inside[0], inside[1], 8);
}

TEST_F(FwTmpImages, FailuresAreWarningsNotCrashes)
{
    const FW::Reviewer reviewer(&cfg);
    LogCapture log;
    // Both savers return false on an empty image and log one warning each, in call order.
    EXPECT_FALSE(reviewer.saveCheckBgTmpImg(face, cv::Mat(), reviewer.bgcTmpPath("empty")));
    EXPECT_FALSE(reviewer.saveBoxTmpImg(cv::Mat(), reviewer.box1TmpPath("empty"), face.rect));
    ASSERT_EQ(log.warnings.size(), 2) << log.lines.join('|').toStdString();
    EXPECT_TRUE(log.warnings[0].startsWith("genCheckBgTmpImg failed\n"));
    EXPECT_TRUE(log.warnings[1].startsWith("genBoxTmpImg failed\n"));
    // A write the image library only reports as failed still answers true.
    EXPECT_TRUE(reviewer.saveCheckBgTmpImg(face, white, dir.filePath("no/such/dir/x_bgc.png")));
}

} // namespace
