// The adapter over the real kits on labelled photos; skipped when the models were not built.

#include "common/FaceKit/Fkit.h"
#include "common/FaceKit/FkitKits.h"

#include <QDir>
#include <QFile>

#include "CiSkip.h"
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace {

class FkitReal : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const QString bin = QStringLiteral(KOLV_TEST_BIN_DIR);
        // The suite loads only when both model files exist under the test binary folder; if either
        // is missing it returns with loaded still false, and SetUp then stops every test before it
        // runs.
        if (!QFile::exists(bin + "/model/facekit/facekit-model.bin") || !QFile::exists(bin + "/model/fkseg/model.cpu"))
            return;
        // The adapter opens its models relative to the working folder, as the worker does.
        QDir::setCurrent(bin);
        // The real kits are installed before Fkit::load, so the load in the next line works on
        // them; load's result becomes the shared flag that every test reads.
        fkitSetKits(fkitRealKits());
        loaded = Fkit::load(false);
    }

    static void TearDownTestSuite()
    {
        // Unload only runs after a successful load, and the flag is reset so a later run of the
        // suite starts from the unloaded state.
        if (loaded)
            Fkit::unload();
        loaded = false;
    }

    void SetUp() override
    {
        // With no models loaded the test body is not reached; the message names the script that
        // builds the models into the bin folder.
        if (!loaded)
            KOLV_SKIP_OUTSIDE_CI() << "models not built (tools/models/build.sh <build>/bin/model)";
    }

    // The file name fills %1 after the photos folder, so "p001.jpg" becomes the photos folder
    // followed by "/p001.jpg".
    static QString photo(const char *name) { return QStringLiteral(KOLV_TEST_PHOTOS_DIR "/%1").arg(name); }

    static bool loaded;
};

bool FkitReal::loaded = false;

TEST_F(FkitReal, PassingPhotoHasOneFrontalSharpFace)
{
    // Each labelled photo must give exactly one face with open eyes, no glasses or mask, yaw and
    // roll within 10 either way, and a non-empty box; SCOPED_TRACE names the photo in any failure.
    for (const char *name : {"p001.jpg", "p011.jpg"}) {
        SCOPED_TRACE(name);
        QList<Fkit::StFaceAttr> faces;
        ASSERT_EQ(Fkit().getAttr("real", photo(name), Fkit::StFaceConfig(), faces), 0);
        ASSERT_EQ(faces.size(), 1);
        const Fkit::StFaceAttr &f = faces.first();
        EXPECT_TRUE(f.eyeOpen);
        EXPECT_FALSE(f.glass);
        EXPECT_FALSE(f.mask);
        EXPECT_LE(std::abs(f.yaw), 10);
        EXPECT_LE(std::abs(f.roll), 10);
        EXPECT_GT(f.rect.width(), 0);
        EXPECT_GT(f.rect.height(), 0);
    }
}

TEST_F(FkitReal, NoHumanFaceGives107)
{
    QList<Fkit::StFaceAttr> faces;
    // A photo with no human face must return 107 and leave the face list empty.
    EXPECT_EQ(Fkit().getAttr("real", photo("p002.png"), Fkit::StFaceConfig(), faces), 107);
    EXPECT_TRUE(faces.isEmpty());
}

TEST_F(FkitReal, SamePersonScoresAboveOthers)
{
    QByteArray a, mirrored, other;
    ASSERT_EQ(Fkit().getFeature("real", photo("p001.jpg"), a), 0);
    cv::Mat img = cv::imread(photo("p001.jpg").toStdString(), cv::IMREAD_COLOR);
    cv::Mat flipped;
    // Flip code 1 mirrors about the vertical axis, so the mirrored copy of p001 stands in for the
    // same person and p007 for a different one.
    cv::flip(img, flipped, 1);
    ASSERT_EQ(Fkit().getFeature("real", flipped, mirrored), 0);
    ASSERT_EQ(Fkit().getFeature("real", photo("p007.jpg"), other), 0);
    ASSERT_FALSE(a.isEmpty());
    double same = 0, diff = 0;
    ASSERT_EQ(Fkit().compFeature("real", a, mirrored, same), 0);
    ASSERT_EQ(Fkit().compFeature("real", a, other, diff), 0);
    // Only the order of the two scores is checked, not any threshold, so a change of score scale
    // still passes.
    EXPECT_GT(same, diff);
}

TEST_F(FkitReal, SegKeepsPhotoSize)
{
    cv::Mat img = cv::imread(photo("p011.jpg").toStdString(), cv::IMREAD_COLOR);
    ASSERT_FALSE(img.empty());
    cv::Mat out;
    // A single white colour is passed, and the output must keep the input's rows and columns.
    ASSERT_EQ(Fkit().seg("real", img, out, {QColor("#FFFFFF")}), 0);
    EXPECT_EQ(out.size(), img.size());
    // a top corner is background: it takes the plain colour
    const cv::Vec3b corner = out.at<cv::Vec3b>(2, 2);
    // The pixel at row 2, column 2 must be near white in every channel; 240 leaves room for
    // blending at the mask edge.
    EXPECT_GE(corner[0], 240);
    EXPECT_GE(corner[1], 240);
    EXPECT_GE(corner[2], 240);
}

} // namespace
