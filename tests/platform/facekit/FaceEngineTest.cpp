// The engine's calibration and measures: each score meets its threshold exactly at its boundary,
// moves the right way around it, and the blur measure and detector anchors behave.
#include "CiSkip.h"
#include "FaceEngine.h"
#include "modelpack.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

namespace {

using namespace facekit;

struct Pin {
    const char *name;
    std::function<double(double)> score;
    double r0, threshold;
    int direction; // +1: the score rises with the raw value
};

TEST(FaceEngineCalibration, ScoresMeetTheDefaultThresholdsAtTheirBoundaries)
{
    RawMeasures raw;
    const Pin pins[] = {
        {"face (HOG)", [](double r) { return faceConfidence(kNoSsd, r); }, boundary::kHogMargin, 0.9997, +1},
        {"face (detector)", [](double r) { return faceConfidence(r, kNoHog); }, boundary::kSsdLogit, 0.9997, +1},
        {"eye open", eyeOpenScore, boundary::kEar, 0.8, +1},
        {"glasses", glassesScore, boundary::kBridge, 0.8, +1},
        {"glasses (thin rims)", [&](double r) { raw.chip.mouthEdges = 1; raw.chip.rims = r; return glassesScore(glassesMeasure(raw)); }, boundary::kRims, 0.8, +1},
        {"dark glasses", darkGlassesScore, boundary::kDarkRatio, 0.8, -1},
        {"mouth open", mouthOpenScore, boundary::kMar, 0.999, +1},
        {"mask", [&](double r) { raw.chip.mouthEdges = r; return maskScore(raw); }, boundary::kMouthEdges, 0.999, -1},
        {"blurness", blurnessOf, boundary::kCrete, 0.10, +1},
    };
    for (const Pin &p : pins) {
        EXPECT_NEAR(p.score(p.r0), p.threshold, 1e-9) << p.name;
        const double step = std::max(0.01, std::fabs(p.r0) * 0.05);
        EXPECT_GT(p.direction * (p.score(p.r0 + step) - p.score(p.r0 - step)), 0.0) << p.name;
        for (double r : {-100.0, 0.0, 100.0}) {
            EXPECT_GE(p.score(r), 0.0) << p.name;
            EXPECT_LE(p.score(r), 1.0) << p.name;
        }
    }
    // A face both signals call clear beats either alone; neither signal gives nothing.
    EXPECT_LT(faceConfidence(kNoSsd, kNoHog), 0.01);
    // Candidates are reported from the floor up, which lies just below an accepted face: a HOG
    // margin of 0.2, a detector logit of 1.2; the cat of p002 (logit 0.95 in colour) is none.
    EXPECT_TRUE(faceLevel(kNoSsd, 0.2 + 1e-9));
    EXPECT_FALSE(faceLevel(kNoSsd, 0.2 - 1e-6));
    EXPECT_TRUE(faceLevel(1.2 + 1e-9, kNoHog));
    EXPECT_FALSE(faceLevel(1.2 - 1e-6, kNoHog));
    EXPECT_FALSE(faceLevel(0.95, kNoHog));
    EXPECT_LT(faceConfidence(1.2, kNoHog), 0.9997);
}

TEST(FaceEngineCalibration, SimilarityIsNearOneForTheSameFeatureAndFallsWithDistance)
{
    float a[FaceEngine::kFeatureSize] = {}, b[FaceEngine::kFeatureSize] = {};
    a[0] = 0.3f;
    EXPECT_GT(similarity(a, a, FaceEngine::kFeatureSize), 0.9999);
    double previous = 2;
    for (float d : {0.1f, 0.4f, 0.6f, 0.8f, 1.5f}) {
        b[0] = a[0] + d;
        const double s = similarity(a, b, FaceEngine::kFeatureSize);
        EXPECT_LT(s, previous) << d;
        previous = s;
    }
    b[0] = a[0] + 0.6f;
    EXPECT_NEAR(similarity(a, b, FaceEngine::kFeatureSize), 0.5, 1e-6);
}

// The blur measure rises with blur on a textured image and calls a flat one fully blurred.
TEST(FaceEngineMeasures, CreteBlurRisesWithBlur)
{
    cv::Mat texture(200, 200, CV_8UC1);
    cv::randu(texture, 0, 255);
    cv::GaussianBlur(texture, texture, cv::Size(), 1.0);
    double previous = -1;
    for (double sigma : {0.0, 1.0, 2.0, 4.0}) {
        cv::Mat b = texture;
        if (sigma > 0)
            cv::GaussianBlur(texture, b, cv::Size(), sigma);
        const double c = creteBlur(b);
        EXPECT_GT(c, previous) << sigma;
        EXPECT_LE(c, 1.0);
        previous = c;
    }
    EXPECT_EQ(creteBlur(cv::Mat(200, 200, CV_8UC1, cv::Scalar(90))), 1.0);
    EXPECT_EQ(creteBlur(cv::Mat(8, 8, CV_8UC1, cv::Scalar(90))), 1.0);
}

// The anchors the engine makes are the ones the detector was trained with (kept in the bundle).
TEST(FaceEngineMeasures, DetectorAnchorsMatchTheTrainedOnes)
{
    const std::string path = std::string(KOLV_TEST_BIN_DIR) + "/model/facekit/facekit-model.bin";
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty())
        KOLV_SKIP_OUTSIDE_CI() << "face model bundle not built (" << path << " missing)";
    std::map<std::string, std::string> entries;
    ASSERT_TRUE(modelpack::read(bytes.data(), bytes.size(), entries));
    const auto it = entries.find("detector-anchors.bin");
    if (it == entries.end())
        GTEST_SKIP() << "the bundle holds no trained anchors to compare with";
    const auto anchors = ssdAnchors(512);
    ASSERT_EQ(it->second.size(), anchors.size() * 16);
    const float *trained = reinterpret_cast<const float *>(it->second.data());
    for (size_t i = 0; i < anchors.size(); ++i)
        for (int k = 0; k < 4; ++k)
            ASSERT_NEAR(anchors[i][k], trained[i * 4 + k], 1e-4) << "anchor " << i;
}

} // namespace
