// The face kit's analysis with the real model bundle: labelled photos, variants made here
// (mirrored, rotated, blurred, painted lenses and mask), features and their comparison.
#include "CiSkip.h"
#include "KitFixture.h"
#include "ThinRims.h"
#include "modelpack.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The adapter's default thresholds less its 0.00005 allowance.
constexpr float kHuman = 0.9997f - 0.00005f, kEye = 0.8f - 0.00005f, kMouth = 0.999f - 0.00005f;
constexpr double kPi = 3.141592653589793;

std::string photo(const std::string &name) { return std::string(KOLV_TEST_PHOTOS_DIR) + "/" + name; }

class FaceKitAnalysis : public ::testing::Test {
protected:
    void SetUp() override
    {
        bytes_ = kittest::readFile(kittest::bundlePath());
        if (bytes_.empty())
            KOLV_SKIP_OUTSIDE_CI() << "face model bundle not built (" << kittest::bundlePath()
                         << " missing): run tools/models/build.sh <build>/bin/model";
        ASSERT_EQ(fk_face.CreateApiHandle(bytes_.data(), int32_t(bytes_.size()), &api_), FK_OK);
    }
    void TearDown() override
    {
        if (api_) {
            EXPECT_EQ(fk_face.ReleaseApiHandle(api_), FK_OK);
        }
    }

    // All faces the kit reports, as the adapter asks for them (grey unless colour is asked for).
    std::vector<FK_FACE> analyse(const cv::Mat &bgr, bool colour = false)
    {
        cv::Mat in;
        if (colour)
            in = bgr.clone();
        else
            cv::cvtColor(bgr, in, cv::COLOR_BGR2GRAY);
        std::vector<FK_FACE> faces;
        FK_IMAGE_HANDLE image = nullptr;
        EXPECT_EQ(fk_face.CreateImageHandle(in.cols, in.rows, &image), FK_OK);
        EXPECT_EQ(fk_face.SetImageData(image, in.data, colour ? FK_IMAGE_BGR : FK_IMAGE_GRAY), FK_OK);
        int32_t count = -1;
        EXPECT_EQ(fk_face.Detect(api_, image, &count), FK_OK);
        for (int32_t i = 0; i < count; ++i) {
            FK_FACE face;
            std::memset(&face, 0, sizeof face);
            EXPECT_EQ(fk_face.GetAttribute(api_, image, i, 23, &face), FK_OK);
            EXPECT_EQ(fk_face.GetFaceInfo(api_, i, &face), FK_OK);
            faces.push_back(face);
        }
        EXPECT_EQ(fk_face.DestroyImageHandle(image), FK_OK);
        return faces;
    }
    static std::vector<FK_FACE> accepted(const std::vector<FK_FACE> &faces)
    {
        std::vector<FK_FACE> out;
        for (const auto &f : faces)
            if (!(kHuman > f.confidence))
                out.push_back(f);
        return out;
    }
    // The one accepted face of an image.
    FK_FACE face(const cv::Mat &bgr)
    {
        const auto faces = accepted(analyse(bgr));
        EXPECT_EQ(faces.size(), 1u);
        return faces.empty() ? FK_FACE{} : faces[0];
    }
    static float faceWidth(const FK_FACE &f) { return float(f.rect.right - f.rect.left); }
    static bool eyesOpen(const FK_FACE &f)
    {
        return f.left_eye[0] + f.left_eye[2] >= kEye && f.right_eye[0] + f.right_eye[2] >= kEye;
    }
    static bool darkGlasses(const FK_FACE &f)
    {
        return f.left_eye[4] + f.left_eye[5] >= kEye || f.right_eye[4] + f.right_eye[5] >= kEye;
    }
    static bool glasses(const FK_FACE &f) { return f.left_eye[2] + f.left_eye[3] >= kEye || f.right_eye[2] + f.right_eye[3] >= kEye; }
    static bool masked(const FK_FACE &f) { return f.mouth[2] >= kMouth; }
    static cv::Point2f point(const FK_FACE &f, int i) { return {f.landmarks[2 * i], f.landmarks[2 * i + 1]}; }
    static cv::Point2f eyeCentre(const FK_FACE &f, int first)
    {
        cv::Point2f c(0, 0);
        for (int i = 0; i < 6; ++i)
            c += point(f, first + i) * (1.0f / 6);
        return c;
    }

    std::string bytes_;
    FK_API_HANDLE api_ = nullptr;
};

struct Label {
    std::string file, faces, eyes, mouth, glasses, pose, blur, accept, decision;
};

std::vector<Label> manifest()
{
    std::ifstream in(photo("manifest.csv"));
    std::string line;
    std::vector<std::string> head;
    std::vector<Label> out;
    while (std::getline(in, line)) {
        std::vector<std::string> cells;
        std::string cur;
        bool quoted = false;
        for (char ch : line) {
            if (ch == '"')
                quoted = !quoted;
            else if (ch == ',' && !quoted)
                cells.push_back(cur), cur.clear();
            else if (ch != '\r')
                cur += ch;
        }
        cells.push_back(cur);
        if (head.empty()) {
            head = cells;
            continue;
        }
        std::map<std::string, std::string> row;
        for (size_t i = 0; i < head.size() && i < cells.size(); ++i)
            row[head[i]] = cells[i];
        out.push_back({row["file"], row["faces"], row["eyes"], row["mouth"], row["glasses"], row["pose"], row["blur"],
                       row["accept_codes"], row["expected_decision"]});
    }
    return out;
}

// Accepted faces match the labelled count; a face the labels allow to go unseen (107) may be missed.
TEST_F(FaceKitAnalysis, FaceCountsMatchTheLabelledPhotos)
{
    const auto labels = manifest();
    ASSERT_GT(labels.size(), 20u);
    for (const Label &l : labels) {
        const cv::Mat img = cv::imread(photo(l.file), cv::IMREAD_COLOR);
        if (img.empty() || l.faces.empty())
            continue;
        const size_t found = accepted(analyse(img)).size();
        const bool missAllowed = (" " + l.accept + " ").find(" 107 ") != std::string::npos;
        if (!(found == 0 && missAllowed)) {
            EXPECT_EQ(found, size_t(std::stoi(l.faces))) << l.file;
        }
    }
}

// The kit's own verdicts at the default thresholds on photos whose label names one attribute plainly.
TEST_F(FaceKitAnalysis, VerdictsFollowTheLabels)
{
    for (const Label &l : manifest()) {
        if (l.faces != "1" || l.eyes.empty())
            continue;
        const cv::Mat img = cv::imread(photo(l.file), cv::IMREAD_COLOR);
        const auto faces = accepted(analyse(img));
        if (faces.empty())
            continue; // counts are checked above
        const FK_FACE &f = faces[0];
        const int sharpness = int(100.0f - 100.0f * f.blurness);
        SCOPED_TRACE(l.file);
        EXPECT_EQ(sharpness >= 90, l.blur == "sharp") << "sharpness " << sharpness;
        if (l.glasses == "clear") {
            EXPECT_TRUE(glasses(f));
        }
        if (l.glasses == "none") {
            EXPECT_FALSE(glasses(f));
            EXPECT_FALSE(darkGlasses(f));
        }
        EXPECT_FALSE(masked(f));
        const double yawDeg = std::fabs(f.yaw) * 180 / kPi, rollDeg = std::fabs(f.roll) * 180 / kPi;
        // A frontal label allows a pose code the labeller also accepted (a borderline tilt).
        auto allows = [&](const char *code) { return (" " + l.accept + " ").find(std::string(" ") + code + " ") != std::string::npos; };
        if (l.pose == "frontal") {
            if (!allows("103")) {
                EXPECT_LT(std::fabs(f.pitch) * 180 / kPi, 15.0);
            }
            if (!allows("102")) {
                EXPECT_LT(yawDeg, 11.0);
            }
            if (!allows("112")) {
                EXPECT_LT(rollDeg, 11.0);
            }
        }
        if (l.pose == "yaw") {
            EXPECT_GE(yawDeg, 11.0);
        }
        if (l.pose == "roll" && !allows("0")) {
            EXPECT_GE(rollDeg, 11.0);
        }
        if (l.eyes == "open") {
            EXPECT_TRUE(eyesOpen(f));
        }
    }
}

TEST_F(FaceKitAnalysis, PartitionsSumToOneAndRecordsAreRepeatable)
{
    for (const char *name : {"p007.jpg", "p014.jpg", "p018.jpg", "p024.jpg", "p031.jpg", "p003.png"}) {
        const cv::Mat img = cv::imread(photo(name), cv::IMREAD_COLOR);
        const auto first = analyse(img);
        const auto second = analyse(img);
        ASSERT_EQ(first.size(), second.size()) << name;
        ASSERT_FALSE(first.empty()) << name;
        for (size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(std::memcmp(&first[i], &second[i], sizeof(FK_FACE)), 0) << name << " face " << i;
            const FK_FACE &f = first[i];
            double l = 0, r = 0, m = 0;
            for (int k = 0; k < 6; ++k) {
                l += f.left_eye[k];
                r += f.right_eye[k];
                EXPECT_GE(f.left_eye[k], 0.0f);
                EXPECT_GE(f.right_eye[k], 0.0f);
            }
            for (int k = 0; k < 4; ++k) {
                m += f.mouth[k];
                EXPECT_GE(f.mouth[k], 0.0f);
            }
            EXPECT_NEAR(l, 1.0, 1e-5) << name;
            EXPECT_NEAR(r, 1.0, 1e-5) << name;
            EXPECT_NEAR(m, 1.0, 1e-5) << name;
            EXPECT_GE(f.blurness, 0.0f);
            EXPECT_LE(f.blurness, 1.0f);
            EXPECT_GE(f.confidence, 0.0f);
            EXPECT_LE(f.confidence, 1.0f);
        }
        // Listed by descending confidence.
        for (size_t i = 1; i < first.size(); ++i)
            EXPECT_GE(first[i - 1].confidence, first[i].confidence) << name;
    }
}

// Mirroring flips yaw and roll and keeps pitch; the landmarks mirror too.
TEST_F(FaceKitAnalysis, MirroringFlipsYawAndRoll)
{
    for (const char *name : {"p007.jpg", "p014.jpg", "p015.jpg", "p030.jpg", "p023.jpg"}) {
        const cv::Mat img = cv::imread(photo(name), cv::IMREAD_COLOR);
        cv::Mat mirrored;
        cv::flip(img, mirrored, 1);
        const FK_FACE a = face(img), b = face(mirrored);
        SCOPED_TRACE(name);
        EXPECT_NEAR(b.yaw, -a.yaw, 0.06);
        EXPECT_NEAR(b.roll, -a.roll, 0.04);
        EXPECT_NEAR(b.pitch, a.pitch, 0.08);
        // Nose tip at the mirrored place.
        EXPECT_NEAR(point(b, 30).x, float(img.cols - 1) - point(a, 30).x, 0.05f * faceWidth(a));
    }
}

// Rotating the photo by an angle moves roll by that angle (counter-clockwise on screen lowers roll).
TEST_F(FaceKitAnalysis, RotationMovesRollByTheAngle)
{
    const cv::Mat img = cv::imread(photo("p007.jpg"), cv::IMREAD_COLOR);
    const FK_FACE base = face(img);
    const cv::Point2f nose = point(base, 30);
    for (double deg : {-20.0, -10.0, 10.0, 20.0}) {
        cv::Mat rotated;
        cv::warpAffine(img, rotated, cv::getRotationMatrix2D(nose, deg, 1.0), img.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        const FK_FACE f = face(rotated);
        EXPECT_NEAR(f.roll - base.roll, -deg * kPi / 180, 0.07) << deg << " degrees";
    }
}

// Pose belongs to the head: padding the photo with its own background on any side (the face then
// sits at the top, bottom, left or right of a tall or wide canvas) or scaling it moves no angle by
// more than 2 degrees. The camera used to sit at the canvas centre: p011 padded below to 450x1300
// read pitch -18 instead of -3.
TEST_F(FaceKitAnalysis, PoseDoesNotDependOnWhereTheFaceSitsOrTheFrameSize)
{
    const double limit = 2.0 * kPi / 180;
    for (const char *name : {"p011.jpg", "p001.jpg", "p023.jpg"}) {
        const cv::Mat img = cv::imread(photo(name), cv::IMREAD_COLOR);
        const FK_FACE base = face(img);
        const cv::Scalar bg(img.at<cv::Vec3b>(2, 2));
        const struct {
            const char *name;
            int top, bottom, left, right;
            double scale;
        } cases[] = {
            {"face at the top, 450x1300 for p011", 0, 1300 * img.rows / 550 - img.rows, 0, 0, 1},
            {"room above, 3x", 2 * img.rows, 0, 0, 0, 1},
            {"room left, 3x", 0, 0, 2 * img.cols, 0, 1},
            {"room right, 2x", 0, 0, 0, img.cols, 1},
            {"half size", 0, 0, 0, 0, 0.5},
            {"double size", 0, 0, 0, 0, 2},
        };
        for (const auto &c : cases) {
            cv::Mat out;
            if (c.scale != 1)
                cv::resize(img, out, cv::Size(), c.scale, c.scale, c.scale < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
            else
                cv::copyMakeBorder(img, out, c.top, c.bottom, c.left, c.right, cv::BORDER_CONSTANT, bg);
            SCOPED_TRACE(std::string(name) + ": " + c.name);
            const FK_FACE f = face(out);
            EXPECT_NEAR(f.pitch, base.pitch, limit);
            EXPECT_NEAR(f.yaw, base.yaw, limit);
            EXPECT_NEAR(f.roll, base.roll, limit);
            EXPECT_LT(std::fabs(f.pitch), 15 * kPi / 180);
        }
    }
}

// A face HOG cannot see (turned on its side) is found by the detector net where it is, in a tall, a
// wide and a square frame: the net sees each at its own aspect and its boxes map back to the frame.
// (In colour: p011 on its side in the tall frame reads just below the face-level floor in grey.)
TEST_F(FaceKitAnalysis, SidewaysFacesAreFoundWhereTheyAreInFramesOfAnyShape)
{
    const cv::Mat img = cv::imread(photo("p011.jpg"), cv::IMREAD_COLOR);
    const FK_FACE base = face(img);
    cv::Mat sideways;
    cv::rotate(img, sideways, cv::ROTATE_90_CLOCKWISE); // (x, y) -> (rows - 1 - y, x)
    const cv::Point2f nose(float(img.rows - 1) - point(base, 30).y, point(base, 30).x);
    const cv::Size s = sideways.size();
    const int side = std::max(s.width, s.height);
    const struct {
        const char *name;
        cv::Size size;
        cv::Point at;
    } frames[] = {
        {"tall", {s.width, s.height * 2}, {0, s.height}},
        {"wide", {s.width * 2, s.height}, {s.width, 0}},
        {"square", {side, side}, {side - s.width, side - s.height}},
    };
    for (const auto &f : frames) {
        cv::Mat canvas(f.size, CV_8UC3, cv::Scalar(sideways.at<cv::Vec3b>(0, 0)));
        sideways.copyTo(canvas(cv::Rect(f.at, s)));
        const auto faces = analyse(canvas, true);
        SCOPED_TRACE(f.name);
        ASSERT_FALSE(faces.empty());
        const FK_RECT &r = faces[0].rect;
        const cv::Point2f centre((r.left + r.right) / 2.0f, (r.top + r.bottom) / 2.0f);
        EXPECT_LT(cv::norm(centre - (nose + cv::Point2f(f.at))), 0.35 * faceWidth(base));
        EXPECT_NEAR(std::max(r.right - r.left, r.bottom - r.top), faceWidth(base), 0.4 * faceWidth(base));
    }
}

// Blur raises blurness step by step; a sharp photo passes sharpness 90, a blur of 2 % of the face width fails it.
// (Beyond about 3 % the face itself is no longer found.)
TEST_F(FaceKitAnalysis, BlurRaisesBlurness)
{
    for (const char *name : {"p007.jpg", "p028.jpg", "p032.jpg"}) {
        const cv::Mat img = cv::imread(photo(name), cv::IMREAD_COLOR);
        const FK_FACE base = face(img);
        const float width = faceWidth(base);
        float previous = -1;
        SCOPED_TRACE(name);
        for (double share : {0.0, 0.005, 0.01, 0.02, 0.03}) {
            cv::Mat blurred = img;
            if (share > 0)
                cv::GaussianBlur(img, blurred, cv::Size(), share * width);
            const FK_FACE f = face(blurred);
            EXPECT_GE(f.blurness, previous - 0.03f) << share;
            previous = std::max(previous, f.blurness);
            const int sharpness = int(100.0f - 100.0f * f.blurness);
            if (share == 0) {
                EXPECT_GE(sharpness, 90);
            }
            if (share >= 0.02) {
                EXPECT_LT(sharpness, 90) << share;
            }
        }
    }
}

// Dark lenses painted over the eyes read as dark glasses; the bare face does not.
TEST_F(FaceKitAnalysis, PaintedDarkLensesAreDarkGlasses)
{
    for (const char *name : {"p001.jpg", "p011.jpg", "p019.jpg", "p028.jpg"}) {
        const cv::Mat img = cv::imread(photo(name), cv::IMREAD_COLOR);
        const FK_FACE base = face(img);
        cv::Mat painted = img.clone();
        for (int o : {36, 42}) {
            const cv::Point2f c = eyeCentre(base, o);
            const cv::Point2f d = point(base, o + 3) - point(base, o);
            const float w = std::hypot(d.x, d.y);
            cv::ellipse(painted, cv::RotatedRect(c, cv::Size2f(w * 1.6f, w * 1.2f), 0), cv::Scalar(25, 25, 25), cv::FILLED, cv::LINE_AA);
        }
        SCOPED_TRACE(name);
        EXPECT_FALSE(darkGlasses(base));
        EXPECT_TRUE(darkGlasses(face(painted)));
    }
}

// Thin metal rims read as glasses on every passing photo: gold, silver, bronze and black wires of
// 0.4 % and 1 % of the face width, with and without a light tint. The bridge line alone missed gold
// and silver (in grey they are near the skin's lightness). The same photos bare, mirrored, halved and
// recompressed stay without glasses. p016's real thin metal frame reaches the glasses boundary on the
// rim line alone (raw measure 10 of the record; boundary 3.7), not only through its bridge.
TEST_F(FaceKitAnalysis, ThinMetalRimsAreGlasses)
{
    const FK_FACE real = face(cv::imread(photo("p016.jpg"), cv::IMREAD_COLOR));
    EXPECT_GE(real.landmarks[136 + 10], 3.7f);
    EXPECT_TRUE(glasses(real));
    const struct {
        const char *name;
        cv::Scalar bgr;
    } colours[] = {{"gold", {60, 170, 210}}, {"silver", {190, 190, 190}}, {"bronze", {50, 100, 140}}, {"black", {30, 30, 30}}};
    for (const Label &l : manifest()) {
        if (l.decision != "pass")
            continue;
        const cv::Mat img = cv::imread(photo(l.file), cv::IMREAD_COLOR);
        const FK_FACE base = face(img);
        SCOPED_TRACE(l.file);
        cv::Mat mirrored, halved;
        cv::flip(img, mirrored, 1);
        cv::resize(img, halved, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        std::vector<uchar> jpeg;
        cv::imencode(".jpg", img, jpeg, {cv::IMWRITE_JPEG_QUALITY, 25});
        for (const cv::Mat &bare : {img, mirrored, halved, cv::imdecode(jpeg, cv::IMREAD_COLOR)}) {
            EXPECT_FALSE(glasses(face(bare)));
        }
        for (const auto &c : colours)
            for (double thickness : {0.004, 0.01})
                for (double tint : {0.0, 0.15}) {
                    const cv::Mat rimmed = kolvtest::withThinRims(img, eyeCentre(base, 36), eyeCentre(base, 42),
                                                                  thickness * faceWidth(base), c.bgr, tint);
                    EXPECT_TRUE(glasses(face(rimmed)))
                        << c.name << " rims of " << thickness * 100 << " % of the face width, tint " << tint;
                }
    }
}

// A plain mask painted from the jaw up to the nose is a mask, and not glasses (its upper edge runs
// under the eyes like a lens's lower rim); the bare face is not masked.
TEST_F(FaceKitAnalysis, PaintedMaskIsAMask)
{
    for (const char *name : {"p001.jpg", "p011.jpg", "p019.jpg", "p028.jpg"}) {
        const cv::Mat img = cv::imread(photo(name), cv::IMREAD_COLOR);
        const FK_FACE base = face(img);
        std::vector<cv::Point> poly;
        for (int i = 2; i <= 14; ++i)
            poly.push_back(point(base, i));
        poly.push_back(point(base, 29));
        for (const cv::Scalar &colour : {cv::Scalar(200, 150, 90), cv::Scalar(235, 235, 235)}) {
            cv::Mat painted = img.clone();
            cv::fillPoly(painted, std::vector<std::vector<cv::Point>>{poly}, colour, cv::LINE_AA);
            const auto faces = accepted(analyse(painted));
            SCOPED_TRACE(name);
            ASSERT_EQ(faces.size(), 1u);
            EXPECT_TRUE(masked(faces[0]));
            EXPECT_FALSE(glasses(faces[0]));
        }
        EXPECT_FALSE(masked(base));
    }
}

// Features: the same face stays near 1, different people fall below 0.5; malformed features are refused.
TEST_F(FaceKitAnalysis, FeaturesCompareAndMalformedOnesAreRefused)
{
    auto feature = [&](const cv::Mat &bgr) {
        std::vector<uint8_t> bytes;
        FK_IMAGE_HANDLE image = nullptr;
        EXPECT_EQ(fk_face.CreateImageHandle(bgr.cols, bgr.rows, &image), FK_OK);
        EXPECT_EQ(fk_face.SetImageData(image, bgr.data, FK_IMAGE_BGR), FK_OK);
        int32_t count = 0, length = 0;
        EXPECT_EQ(fk_face.Detect(api_, image, &count), FK_OK);
        if (count > 0 && fk_face.ComputeFaceFeature(api_, image, 0, &length) == FK_OK && length > 0) {
            bytes.resize(size_t(length));
            EXPECT_EQ(fk_face.ReadFaceFeature(api_, bytes.data(), length), FK_OK);
        }
        EXPECT_EQ(fk_face.DestroyImageHandle(image), FK_OK);
        return bytes;
    };
    const cv::Mat a = cv::imread(photo("p007.jpg"), cv::IMREAD_COLOR);
    cv::Mat aMirrored, aSmall;
    cv::flip(a, aMirrored, 1);
    cv::resize(a, aSmall, cv::Size(), 0.4, 0.4, cv::INTER_AREA);
    const auto fa = feature(a), fm = feature(aMirrored), fs = feature(aSmall);
    const auto fb = feature(cv::imread(photo("p019.jpg"), cv::IMREAD_COLOR));
    const auto fc = feature(cv::imread(photo("p028.jpg"), cv::IMREAD_COLOR));
    ASSERT_EQ(fa.size(), 512u);
    for (const auto *f : {&fm, &fs, &fb, &fc})
        ASSERT_EQ(f->size(), 512u);
    auto compare = [&](const std::vector<uint8_t> &x, const std::vector<uint8_t> &y) {
        double score = -1;
        EXPECT_EQ(fk_face.FaceCompare(api_, x.data(), y.data(), 512, &score), FK_OK);
        return score;
    };
    EXPECT_GT(compare(fa, fa), 0.999);
    EXPECT_GT(compare(fa, fm), 0.8);
    EXPECT_GT(compare(fa, fs), 0.8);
    EXPECT_LT(compare(fa, fb), 0.5);
    EXPECT_LT(compare(fa, fc), 0.5);
    EXPECT_LT(compare(fb, fc), 0.5);
    EXPECT_NEAR(compare(fa, fb), compare(fb, fa), 1e-12);

    // Wrong lengths, non-finite values, null pointers: refused, score untouched.
    std::vector<uint8_t> nan = fa, inf = fa;
    const float qnan = std::nanf(""), pinf = INFINITY;
    std::memcpy(nan.data() + 40, &qnan, 4);
    std::memcpy(inf.data() + 500, &pinf, 4);
    double score = -1;
    for (int32_t length : {0, -512, 508, 511, 513, 1024})
        EXPECT_EQ(fk_face.FaceCompare(api_, fa.data(), fa.data(), length, &score), FK_INVALID_ARGUMENT) << length;
    EXPECT_EQ(fk_face.FaceCompare(api_, nan.data(), fa.data(), 512, &score), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.FaceCompare(api_, fa.data(), inf.data(), 512, &score), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.FaceCompare(api_, nullptr, fa.data(), 512, &score), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.FaceCompare(api_, fa.data(), fa.data(), 512, nullptr), FK_INVALID_ARGUMENT);
    EXPECT_EQ(score, -1.0);
    uint8_t buffer[600];
    EXPECT_EQ(fk_face.ReadFaceFeature(api_, buffer, 511), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.ReadFaceFeature(api_, nullptr, 512), FK_INVALID_ARGUMENT);
}

// Indexes, empty images, configuration values: codes, not crashes; grey and colour both work.
TEST_F(FaceKitAnalysis, IndexesImagesAndConfigurationAreChecked)
{
    FK_DETECT_CONFIG config{};
    ASSERT_EQ(fk_face.GetDetectConfig(api_, &config), FK_OK);
    config.values[FK_DETECT_MODE_INDEX] = 0;
    EXPECT_EQ(fk_face.SetDetectConfig(api_, &config), FK_OK);
    FK_DETECT_CONFIG back{};
    ASSERT_EQ(fk_face.GetDetectConfig(api_, &back), FK_OK);
    EXPECT_EQ(std::memcmp(&back, &config, sizeof config), 0);
    FK_DETECT_CONFIG bad = config;
    bad.values[FK_DETECT_MODE_INDEX] = 7;
    EXPECT_EQ(fk_face.SetDetectConfig(api_, &bad), FK_INVALID_ARGUMENT);
    bad = config;
    bad.values[0] = -1;
    EXPECT_EQ(fk_face.SetDetectConfig(api_, &bad), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.SetDetectConfig(api_, nullptr), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.GetDetectConfig(api_, nullptr), FK_INVALID_ARGUMENT);

    FK_IMAGE_HANDLE image = nullptr;
    ASSERT_EQ(fk_face.CreateImageHandle(64, 64, &image), FK_OK);
    int32_t count = -1;
    EXPECT_EQ(fk_face.Detect(api_, image, &count), FK_INVALID_ARGUMENT); // no pixels attached yet
    const cv::Mat flat(64, 64, CV_8UC1, cv::Scalar(128));
    ASSERT_EQ(fk_face.SetImageData(image, flat.data, FK_IMAGE_GRAY), FK_OK);
    EXPECT_EQ(fk_face.Detect(api_, image, &count), FK_OK);
    EXPECT_EQ(count, 0);
    FK_FACE face{};
    int32_t length = -1;
    EXPECT_EQ(fk_face.GetFaceInfo(api_, 0, &face), FK_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(fk_face.GetAttribute(api_, image, 0, 23, &face), FK_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(fk_face.ComputeFaceFeature(api_, image, 0, &length), FK_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(fk_face.Detect(api_, image, nullptr), FK_INVALID_ARGUMENT);
    EXPECT_EQ(fk_face.DestroyImageHandle(image), FK_OK);

    // Degenerate shapes: no face, no crash.
    for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 500), cv::Size(700, 2), cv::Size(4000, 3000)}) {
        const cv::Mat noise = [&] {
            cv::Mat m(size, CV_8UC3);
            cv::randu(m, 0, 255);
            return m;
        }();
        for (bool colour : {false, true})
            EXPECT_TRUE(accepted(analyse(noise, colour)).empty()) << size;
    }

    const cv::Mat img = cv::imread(photo("p028.jpg"), cv::IMREAD_COLOR);
    const auto grey = accepted(analyse(img, false)), colour = accepted(analyse(img, true));
    ASSERT_EQ(grey.size(), 1u);
    ASSERT_EQ(colour.size(), 1u);
    EXPECT_NEAR(grey[0].rect.left, colour[0].rect.left, 0.05 * faceWidth(grey[0]));
    EXPECT_EQ(fk_face.GetFaceInfo(api_, -1, &face), FK_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(fk_face.GetFaceInfo(api_, 1, &face), FK_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(fk_face.GetFaceInfo(api_, 0, nullptr), FK_INVALID_ARGUMENT);
}

// Release and load again, several times and with two handles at once: same answers, handles refused once released.
TEST_F(FaceKitAnalysis, ReleaseAndReloadCycles)
{
    const cv::Mat img = cv::imread(photo("p019.jpg"), cv::IMREAD_COLOR);
    const auto before = analyse(img);
    ASSERT_FALSE(before.empty());
    FK_API_HANDLE second = nullptr;
    ASSERT_EQ(fk_face.CreateApiHandle(bytes_.data(), int32_t(bytes_.size()), &second), FK_OK);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(fk_face.ReleaseApiHandle(api_), FK_OK);
        EXPECT_EQ(fk_face.ReleaseApiHandle(api_), FK_INVALID_HANDLE);
        FK_DETECT_CONFIG config;
        EXPECT_EQ(fk_face.GetDetectConfig(api_, &config), FK_INVALID_HANDLE);
        api_ = nullptr;
        // The kit keeps its own copy of the model bytes: the caller's buffer may go at once.
        std::string copy = bytes_;
        ASSERT_EQ(fk_face.CreateApiHandle(copy.data(), int32_t(copy.size()), &api_), FK_OK);
        std::fill(copy.begin(), copy.end(), '\0');
        const auto after = analyse(img);
        ASSERT_EQ(after.size(), before.size());
        EXPECT_EQ(std::memcmp(after.data(), before.data(), sizeof(FK_FACE) * after.size()), 0);
    }
    EXPECT_EQ(fk_face.ReleaseApiHandle(second), FK_OK);
}

// The real models, cut short or swapped inside an intact container, are refused with 104.
TEST_F(FaceKitAnalysis, DamagedModelsInsideAnIntactContainerAreRefused)
{
    std::map<std::string, std::string> entries;
    ASSERT_TRUE(modelpack::read(bytes_.data(), bytes_.size(), entries));
    for (const char *name : {"detector.onnx", "descriptor.onnx", "landmarks.dat"}) {
        std::vector<std::pair<std::string, std::string>> damaged;
        for (const auto &[entry, data] : entries)
            damaged.emplace_back(entry, entry == name ? data.substr(0, data.size() / 2) : data);
        const std::string cut = kittest::container(damaged);
        FK_API_HANDLE api = nullptr;
        EXPECT_EQ(fk_face.CreateApiHandle(cut.data(), int32_t(cut.size()), &api), FK_MODEL_ERROR) << name << " cut short";
        EXPECT_EQ(api, nullptr);
    }
    // Detector and descriptor swapped: both load as networks, but their outputs do not fit.
    std::vector<std::pair<std::string, std::string>> swapped;
    for (const auto &[entry, data] : entries)
        swapped.emplace_back(entry == "detector.onnx" ? "descriptor.onnx" : entry == "descriptor.onnx" ? "detector.onnx" : entry, data);
    const std::string bytes = kittest::container(swapped);
    FK_API_HANDLE api = nullptr;
    EXPECT_EQ(fk_face.CreateApiHandle(bytes.data(), int32_t(bytes.size()), &api), FK_MODEL_ERROR);
    EXPECT_EQ(api, nullptr);
}

} // namespace
