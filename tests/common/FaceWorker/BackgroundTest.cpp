// Colour conversion, CIEDE2000, the colour tests and the background sample squares.
#include <gtest/gtest.h>

#include <cmath>

#include "common/FaceWorker/BgColorMatcher.h"
#include "common/FaceWorker/Reviewer.h"
#include "TestSupport.h"

namespace {

// Sharma, Wu and Dalal (2005), Table 1: L1 a1 b1, L2 a2 b2, ΔE00.
const double kSharma[34][7] = {
    {50.0000, 2.6772, -79.7751, 50.0000, 0.0000, -82.7485, 2.0425},
    {50.0000, 3.1571, -77.2803, 50.0000, 0.0000, -82.7485, 2.8615},
    {50.0000, 2.8361, -74.0200, 50.0000, 0.0000, -82.7485, 3.4412},
    {50.0000, -1.3802, -84.2814, 50.0000, 0.0000, -82.7485, 1.0000},
    {50.0000, -1.1848, -84.8006, 50.0000, 0.0000, -82.7485, 1.0000},
    {50.0000, -0.9009, -85.5211, 50.0000, 0.0000, -82.7485, 1.0000},
    {50.0000, 0.0000, 0.0000, 50.0000, -1.0000, 2.0000, 2.3669},
    {50.0000, -1.0000, 2.0000, 50.0000, 0.0000, 0.0000, 2.3669},
    {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0009, 7.1792},
    {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0010, 7.1792},
    {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0011, 7.2195},
    {50.0000, 2.4900, -0.0010, 50.0000, -2.4900, 0.0012, 7.2195},
    {50.0000, -0.0010, 2.4900, 50.0000, 0.0009, -2.4900, 4.8045},
    {50.0000, -0.0010, 2.4900, 50.0000, 0.0010, -2.4900, 4.8045},
    {50.0000, -0.0010, 2.4900, 50.0000, 0.0011, -2.4900, 4.7461},
    {50.0000, 2.5000, 0.0000, 50.0000, 0.0000, -2.5000, 4.3065},
    {50.0000, 2.5000, 0.0000, 73.0000, 25.0000, -18.0000, 27.1492},
    {50.0000, 2.5000, 0.0000, 61.0000, -5.0000, 29.0000, 22.8977},
    {50.0000, 2.5000, 0.0000, 56.0000, -27.0000, -3.0000, 31.9030},
    {50.0000, 2.5000, 0.0000, 58.0000, 24.0000, 15.0000, 19.4535},
    {50.0000, 2.5000, 0.0000, 50.0000, 3.1736, 0.5854, 1.0000},
    {50.0000, 2.5000, 0.0000, 50.0000, 3.2972, 0.0000, 1.0000},
    {50.0000, 2.5000, 0.0000, 50.0000, 1.8634, 0.5757, 1.0000},
    {50.0000, 2.5000, 0.0000, 50.0000, 3.2592, 0.3350, 1.0000},
    {60.2574, -34.0099, 36.2677, 60.4626, -34.1751, 39.4387, 1.2644},
    {63.0109, -31.0961, -5.8663, 62.8187, -29.7946, -4.0864, 1.2630},
    {61.2901, 3.7196, -5.3901, 61.4292, 2.2480, -4.9620, 1.8731},
    {35.0831, -44.1164, 3.7933, 35.0232, -40.0716, 1.5901, 1.8645},
    {22.7233, 20.0904, -46.6940, 23.0331, 14.9730, -42.5619, 2.0373},
    {36.4612, 47.8580, 18.3852, 36.2715, 50.5065, 21.2231, 1.4146},
    {90.8027, -2.0831, 1.4410, 91.1528, -1.6435, 0.0447, 1.4441},
    {90.9257, -0.5406, -0.9208, 88.6381, -0.8985, -0.7239, 1.5381},
    {6.7747, -0.2908, -2.4247, 5.8714, -0.0985, -2.2286, 0.6377},
    {2.0776, 0.0795, -1.1350, 0.9033, -0.0636, -0.5514, 0.9082},
};

TEST(FwCiede2000, PublishedPairs)
{
    // Each of the 34 rows holds two Lab colours and the expected ΔE00; the result must agree to
    // 1e-4 when the inputs are passed as float.
    for (int i = 0; i < 34; ++i) {
        const double *p = kSharma[i];
        const double d = ciede2000(float(p[0]), float(p[1]), float(p[2]), float(p[3]), float(p[4]), float(p[5]));
        EXPECT_NEAR(d, p[6], 1e-4) << "pair " << i + 1;
        // The difference is symmetric.
        const double r = ciede2000(float(p[3]), float(p[4]), float(p[5]), float(p[0]), float(p[1]), float(p[2]));
        EXPECT_NEAR(r, p[6], 1e-4) << "pair " << i + 1 << " reversed";
    }
}

TEST(FwRgbToLab, WhiteBlackAndGreys)
{
    float l, a, b;
    // White maps to L 100 with small non-zero a 0.0024 and b -0.0046 (within 2e-4), while black
    // must come out as exact zeros.
    rgbToLab(255, 255, 255, l, a, b);
    EXPECT_NEAR(l, 100.0, 1e-3);
    EXPECT_NEAR(a, 0.0024, 2e-4);
    EXPECT_NEAR(b, -0.0046, 2e-4);
    rgbToLab(0, 0, 0, l, a, b);
    EXPECT_EQ(l, 0.f);
    EXPECT_EQ(a, 0.f);
    EXPECT_EQ(b, 0.f);
    // Only the low 8 bits count.
    float l2, a2, b2;
    // Both 256 + 255 and -1 have 255 in their low byte, so this call must give exactly the Lab of
    // pure white computed next.
    rgbToLab(256 + 255, 255, -1, l2, a2, b2);
    rgbToLab(255, 255, 255, l, a, b);
    EXPECT_EQ(l, l2);
    EXPECT_EQ(a, a2);
    EXPECT_EQ(b, b2);

    float wl, wa, wb, gl, ga, gb;
    rgbToLab(255, 255, 255, wl, wa, wb);
    rgbToLab(240, 240, 240, gl, ga, gb);
    // These distances, white to grey 240 about 3.05 and white to grey 230 about 5.18, are the
    // numbers the matcher tests below lean on.
    EXPECT_NEAR(ciede2000(wl, wa, wb, gl, ga, gb), 3.05, 0.01);
    rgbToLab(230, 230, 230, gl, ga, gb);
    EXPECT_NEAR(ciede2000(wl, wa, wb, gl, ga, gb), 5.18, 0.01);
}

TEST(FwBgColorMatcher, ConfiguredAndFixedTests)
{
    FW::ReviewConfig cfg = defaultConfig();
    const QColor white("#FFFFFF");
    // With kind 2, grey 240 (ΔE00 3.05) passes match under the default config, and grey 230 (5.18)
    // passes matchDefault; once cdis drops to 5.0, grey 230 fails match because 5.18 is above 5.
    const BgColorMatcher lab(white, 2);
    EXPECT_TRUE(lab.match(cv::Vec3b(240, 240, 240), cfg));
    EXPECT_TRUE(lab.matchDefault(cv::Vec3b(230, 230, 230)));
    EXPECT_FALSE(lab.match(cv::Vec3b(0, 0, 255), cfg));
    cfg.cdis = 5.0f;
    EXPECT_FALSE(lab.match(cv::Vec3b(230, 230, 230), cfg));

    // Fixed limit 8.66 as a float, below √75.
    for (int kind : {0, 1}) {
        const BgColorMatcher m(white, kind);
        // From white, (250,250,251) is √66 ≈ 8.12 away and passes; (250,250,250) is √75 ≈ 8.6603,
        // just over 8.66, and fails.
        EXPECT_TRUE(m.matchDefault(cv::Vec3b(250, 250, 251))) << kind;
        EXPECT_FALSE(m.matchDefault(cv::Vec3b(250, 250, 250))) << kind;
    }
    const BgColorMatcher bgr(white, 0);
    // odis is about √27; (250,255,255) is 5 away from white and passes, while (249,255,255) is 6
    // away and fails.
    cfg.odis = 5.196152f;
    EXPECT_TRUE(bgr.match(cv::Vec3b(250, 255, 255), cfg));  // distance 5
    EXPECT_FALSE(bgr.match(cv::Vec3b(249, 255, 255), cfg)); // distance 6
}

TEST(FwBgColorMatcher, ChannelRanges)
{
    FW::ReviewConfig cfg = defaultConfig();
    const BgColorMatcher m(QColor("#000000"), 1); // the colour plays no part
    // With the default config the kind 1 matcher accepts (1,2,3) whatever colour it was built
    // with.
    EXPECT_TRUE(m.match(cv::Vec3b(1, 2, 3), cfg));
    cfg.nr = 6; // G and R equal
    // With nr 6 the two pixels differ only in green being equal to red, and only the equal one
    // passes; with nr 7, (9,3,3) fails as well while (3,3,3) passes.
    EXPECT_FALSE(m.match(cv::Vec3b(9, 2, 3), cfg));
    EXPECT_TRUE(m.match(cv::Vec3b(9, 3, 3), cfg));
    cfg.nr = 7;
    EXPECT_FALSE(m.match(cv::Vec3b(9, 3, 3), cfg));
    EXPECT_TRUE(m.match(cv::Vec3b(3, 3, 3), cfg));
    cfg.nr = 0;
    cfg.blue = {10, 20};
    cfg.green = {0, 255};
    cfg.red = {200, 255};
    // With nr 0 the channel ranges are inclusive and follow B, G, R order: blue 10 and 20 and red
    // 200 and 255 pass, while blue 21 or red 199 fails.
    EXPECT_TRUE(m.match(cv::Vec3b(10, 0, 200), cfg));
    EXPECT_TRUE(m.match(cv::Vec3b(20, 0, 255), cfg));
    EXPECT_FALSE(m.match(cv::Vec3b(21, 0, 255), cfg));
    EXPECT_FALSE(m.match(cv::Vec3b(15, 0, 199), cfg));
}

TEST(FwBgColorMatcher, UnknownKindMatchesNothing)
{
    const FW::ReviewConfig cfg = defaultConfig();
    const BgColorMatcher m(QColor("#FFFFFF"), 3);
    // Kind 3 matches nothing in either form, not even pure white against a white target.
    EXPECT_FALSE(m.match(cv::Vec3b(255, 255, 255), cfg));
    EXPECT_FALSE(m.matchDefault(cv::Vec3b(255, 255, 255)));
}

// A white photo whose face sits at rows 300..399 (centre 349); one square place painted red.
cv::Mat photoWithRedAt(int rows, int cols, const cv::Rect &red)
{
    // The image starts all white and only the given rectangle is painted red (BGR 0,0,255).
    cv::Mat img(rows, cols, CV_8UC3, cv::Scalar(255, 255, 255));
    // An empty rectangle, such as the {} used below, has area 0 and leaves the image all white.
    if (red.area() > 0)
        img(red).setTo(cv::Scalar(0, 0, 255));
    return img;
}

TEST(FwBackgroundTest, EachSquareForEachBit)
{
    FW::ReviewConfig cfg = defaultConfig();
    const FW::Reviewer reviewer(&cfg);
    Fkit::StFaceAttr face;
    // The centre y is 300 + (100 - 1) / 2 = 349, and the face-height squares start at 349 - 14 / 2
    // = 342.
    face.rect = QRect(200, 300, 80, 100); // centre y 349, s = 14, y0 = 342
    const int s = 14;
    // The places follow cpos bit order: bit 0 top-left, bit 1 top-right, bit 2 left at face
    // height, bit 3 right at face height.
    const cv::Rect places[4] = {{0, 0, s, s}, {480 - s, 0, s, s}, {0, 342, s, s}, {480 - s, 342, s, s}};
    EXPECT_TRUE(reviewer.checkBackground(photoWithRedAt(640, 480, {}), face));
    // Every mask from 0 to 15 is tried; for example cpos 5 tests bits 0 and 2, so a red square at
    // place 1 or place 3 still passes.
    for (int cpos = 0; cpos < 16; ++cpos) {
        cfg.cpos = cpos;
        for (int place = 0; place < 4; ++place) {
            // A red square fails exactly the bit that tests its place.
            cv::Mat img = photoWithRedAt(640, 480, places[place]);
            const bool tested = cpos & (1 << place);
            EXPECT_EQ(reviewer.checkBackground(img, face), !tested) << "cpos " << cpos << " place " << place;
        }
    }
}

TEST(FwBackgroundTest, NeedIs96Percent)
{
    FW::ReviewConfig cfg = defaultConfig();
    // cpos 1 tests only the 14 × 14 top-left square of 196 pixels; 96% of 196 is 188.16.
    cfg.cpos = 1;
    const FW::Reviewer reviewer(&cfg);
    Fkit::StFaceAttr face;
    face.rect = QRect(200, 300, 80, 100);
    for (int off : {7, 8}) {
        cv::Mat img = photoWithRedAt(640, 480, {});
        for (int i = 0; i < off; ++i)
            img.at<cv::Vec3b>(i, 0) = cv::Vec3b(0, 0, 0);
        // With 7 black pixels, 189 of 196 match and the check passes; with 8, 188 match, which is
        // below 188.16, and it fails.
        EXPECT_EQ(reviewer.checkBackground(img, face), off == 7) << off;
    }
    // 1920 x 1080: s = 32, 984 of 1024 must match (40 may differ, 41 may not).
    for (int off : {40, 41}) {
        cv::Mat img = photoWithRedAt(1080, 1920, {});
        for (int i = 0; i < off; ++i)
            img.at<cv::Vec3b>(i % 32, i / 32) = cv::Vec3b(0, 0, 0);
        EXPECT_EQ(reviewer.checkBackground(img, face), off == 40) << off;
    }
}

TEST(FwBackgroundTest, SquaresStayInsideTheImage)
{
    FW::ReviewConfig cfg = defaultConfig();
    cfg.cpos = 12; // the squares at face height
    const FW::Reviewer reviewer(&cfg);
    Fkit::StFaceAttr face;
    // Face centre on the first and on the last row: the squares move inside.
    for (int top : {-50, 0, 639, 700}) {
        face.rect = QRect(200, top, 10, 1);
        EXPECT_TRUE(reviewer.checkBackground(photoWithRedAt(640, 480, {}), face)) << top;
        const FW::BgSquares sq = FW::bgSquares(640, 480, face.rect, cfg.score, cfg.cpos);
        for (const cv::Rect &r : sq.squares)
            EXPECT_EQ(r & cv::Rect(0, 0, 480, 640), r);
    }
    // A square side beyond the image's shorter side is cut down to it.
    cfg.score = 1000;
    cfg.cpos = 15;
    face.rect = QRect(2, 2, 4, 4);
    // With score 1000 on a 10-row, 30-column image the side is capped at the shorter side, 10;
    // cpos 15 sets all four bits, so four squares are built.
    const FW::BgSquares sq = FW::bgSquares(10, 30, face.rect, cfg.score, cfg.cpos);
    EXPECT_EQ(sq.side, 10);
    ASSERT_EQ(sq.squares.size(), 4u);
    for (const cv::Rect &r : sq.squares)
        EXPECT_EQ(r & cv::Rect(0, 0, 30, 10), r);
    EXPECT_TRUE(reviewer.checkBackground(photoWithRedAt(10, 30, {}), face));
    // A 1 × 4 red strip in the top-left square leaves 96 of 100 pixels matching and passes; a 1 ×
    // 5 strip leaves 95 and fails.
    EXPECT_TRUE(reviewer.checkBackground(photoWithRedAt(10, 30, {0, 0, 1, 4}), face));  // 96 of 100
    EXPECT_FALSE(reviewer.checkBackground(photoWithRedAt(10, 30, {0, 0, 1, 5}), face)); // 95 of 100

    // Rates whose product with the shorter side leaves 32 bits still cap the side at 50.
    for (int rate : {50000000, 2000000000}) {
        cfg.score = rate;
        // 480 × 50,000,000 and 480 × 2,000,000,000 both exceed 32 bits, yet the side must still
        // come out as 50 and an all-red image must still fail.
        EXPECT_EQ(FW::bgSquares(640, 480, face.rect, cfg.score, cfg.cpos).side, 50) << rate;
        EXPECT_FALSE(reviewer.checkBackground(photoWithRedAt(640, 480, {0, 0, 480, 640}), face)) << rate;
    }
}

TEST(FwBackgroundTest, ZeroSideAndEmptyImagePass)
{
    FW::ReviewConfig cfg = defaultConfig();
    cfg.score = 0;
    const FW::Reviewer reviewer(&cfg);
    Fkit::StFaceAttr face;
    // Score 0 gives side 0, so even an all-red image passes, and an empty Mat passes as well.
    EXPECT_TRUE(reviewer.checkBackground(photoWithRedAt(64, 48, {0, 0, 48, 64}), face));
    EXPECT_TRUE(reviewer.checkBackground(cv::Mat(), face));
    cfg.score = 3;
    // An unknown colour kind matches no pixel, so even an all-white image fails once the squares
    // have a size.
    cfg.ctype = 5; // matches nothing
    EXPECT_FALSE(reviewer.checkBackground(photoWithRedAt(640, 480, {}), face));
}

TEST(FwSkipSeg, Switches)
{
    FW::ReviewConfig cfg = defaultConfig();
    const FW::Reviewer reviewer(&cfg);
    Fkit::StFaceAttr face;
    face.rect = QRect(200, 300, 80, 100);
    const cv::Mat red = photoWithRedAt(640, 480, {0, 0, 480, 640});
    const cv::Mat white = photoWithRedAt(640, 480, {});
    // Each row gives the bSkipSeg and bSkipSegForce switches, the image, and the expected
    // canSkipSeg answer.
    const struct
    {
        bool skip, force;
        const cv::Mat &img;
        bool answer;
    } table[] = {
        {true, false, white, true},  {true, false, red, false}, {false, true, red, true},
        {true, true, red, true},     {false, false, white, false},
    };
    // Force alone or force with skip returns true even on red; skip alone follows the background,
    // true for white and false for red; with both off the answer is false.
    for (const auto &c : table) {
        cfg.bSkipSeg = c.skip;
        cfg.bSkipSegForce = c.force;
        EXPECT_EQ(reviewer.canSkipSeg(c.img, face), c.answer) << c.skip << c.force;
    }
}

} // namespace
