// Face and photo checks at their boundaries, in both forms.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "common/FaceWorker/Reviewer.h"
#include "TestSupport.h"

namespace {

Fkit::StFaceAttr goodFace()
{
    Fkit::StFaceAttr f;
    // The centre x is 190 + 199 / 2 = 289, offset 49 from 240, which would fail the box rule; only
    // the attribute rules run on this face.
    f.rect = QRect(190, 200, 200, 240); // centre x 289 - 240 = 49: box rules are tested apart
    f.eyeOpen = true;
    f.sharpness = 95;
    return f;
}

struct AttrCase
{
    // change alters a good face, and code is the first failing code expected, with 0 meaning a
    // pass.
    const char *name;
    void (*change)(Fkit::StFaceAttr &);
    int code;
};

// The bounds are inclusive: sharpness of at least 90 (else 123), pitch within ±15 (103), yaw
// within ±10 (102), roll within ±10 (112); eyes closed gives 105, glasses 108, mask 104.
const AttrCase kAttrCases[] = {
    {"all pass", [](Fkit::StFaceAttr &) {}, 0},
    {"sharp at minimum", [](Fkit::StFaceAttr &f) { f.sharpness = 90; }, 0},
    {"sharp below", [](Fkit::StFaceAttr &f) { f.sharpness = 89; }, 123},
    {"pitch at -15", [](Fkit::StFaceAttr &f) { f.pitch = -15; }, 0},
    {"pitch at 15", [](Fkit::StFaceAttr &f) { f.pitch = 15; }, 0},
    {"pitch 16", [](Fkit::StFaceAttr &f) { f.pitch = 16; }, 103},
    {"pitch -16", [](Fkit::StFaceAttr &f) { f.pitch = -16; }, 103},
    {"yaw at 10", [](Fkit::StFaceAttr &f) { f.yaw = 10; }, 0},
    {"yaw -11", [](Fkit::StFaceAttr &f) { f.yaw = -11; }, 102},
    {"roll at -10", [](Fkit::StFaceAttr &f) { f.roll = -10; }, 0},
    {"roll 11", [](Fkit::StFaceAttr &f) { f.roll = 11; }, 112},
    {"eyes closed", [](Fkit::StFaceAttr &f) { f.eyeOpen = false; }, 105},
    {"glasses", [](Fkit::StFaceAttr &f) { f.glass = true; }, 108},
    {"dark glasses alone", [](Fkit::StFaceAttr &f) { f.darkGlass = true; }, 0},
    {"mouth open, not required closed", [](Fkit::StFaceAttr &f) { f.mouthOpen = true; }, 0},
    {"mask", [](Fkit::StFaceAttr &f) { f.mask = true; }, 104},
    {"pitch before yaw", [](Fkit::StFaceAttr &f) { f.pitch = 30; f.yaw = 30; }, 103},
    {"sharpness first", [](Fkit::StFaceAttr &f) { f.mask = true; f.sharpness = 0; }, 123},
};

TEST(FwFaceAttrCheck, FirstFailingFormAtBoundaries)
{
    const FW::ReviewConfig cfg = defaultConfig();
    const FW::Reviewer reviewer(&cfg);
    for (const AttrCase &c : kAttrCases) {
        Fkit::StFaceAttr face = goodFace();
        c.change(face);
        EXPECT_EQ(reviewer.checkFaceAttr(face), c.code) << c.name;
        QList<int> codes;
        reviewer.checkFaceAttr(face, codes);
        // value(0, 0) yields 0 for an empty list, so the first listed code must equal the
        // single-form result, including a pass.
        EXPECT_EQ(codes.value(0, 0), c.code) << c.name;
    }
}

TEST(FwFaceAttrCheck, ListFormAppendsEveryFailureInRuleOrder)
{
    FW::ReviewConfig cfg = defaultConfig();
    cfg.mouthClose = true;
    const FW::Reviewer reviewer(&cfg);
    Fkit::StFaceAttr face = goodFace();
    face.sharpness = 50;
    face.yaw = 20;
    face.mouthOpen = true;
    EXPECT_EQ(reviewer.checkFaceAttr(face), 123);
    QList<int> codes{7};
    reviewer.checkFaceAttr(face, codes);
    // Failures are appended after the existing 7 in rule order: sharpness 123, yaw 102, then the
    // open mouth 106 once mouthClose is on.
    EXPECT_EQ(codes, (QList<int>{7, 123, 102, 106})); // not cleared first

    face = Fkit::StFaceAttr();
    face.pitch = 90;
    face.roll = -90;
    face.glass = true;
    face.mask = true;
    codes.clear();
    reviewer.checkFaceAttr(face, codes);
    // A default-built face fails sharpness and open eyes too, so the full order shown is 123, 103,
    // 112, 105, 108, 104.
    EXPECT_EQ(codes, (QList<int>{123, 103, 112, 105, 108, 104}));
}

TEST(FwFaceAttrCheck, SwitchesOffLetEverythingPass)
{
    FW::ReviewConfig cfg = defaultConfig();
    // The four switches are turned off in one chained assignment, so closed eyes, glasses, an open
    // mouth and a mask all pass.
    cfg.eyeOpen = cfg.noGlass = cfg.mouthClose = cfg.noMask = false;
    const FW::Reviewer reviewer(&cfg);
    Fkit::StFaceAttr face = goodFace();
    face.eyeOpen = false;
    face.glass = face.mouthOpen = face.mask = true;
    EXPECT_EQ(reviewer.checkFaceAttr(face), 0);
}

TEST(FwFaceAttrCheck, LogCapture)
{
    FW::ReviewConfig cfg = defaultConfig();
    const FW::Reviewer reviewer(&cfg);
    Fkit::StFaceAttr face = goodFace();
    face.sharpness = 89;
    face.pitch = 20;
    face.yaw = -12;
    face.roll = 11;
    LogCapture log;
    QList<int> codes;
    reviewer.checkFaceAttr(face, codes);
    // Each logged message gives the failing value with its limit or range; joining the captured
    // lines shows them all on failure.
    EXPECT_TRUE(log.has("sharp 89 < 90")) << log.lines.join('|').toStdString();
    EXPECT_TRUE(log.has("pitch 20 out of range [-15,15]")) << log.lines.join('|').toStdString();
    EXPECT_TRUE(log.has("yaw -12 out of range [-10,10]"));
    EXPECT_TRUE(log.has("roll 11 out of range [-10,10]"));
}

TEST(FwFaceBoxCheck, RulesAtBoundaries)
{
    const FW::ReviewConfig cfg = defaultConfig();
    const FW::Reviewer reviewer(&cfg);
    // Centre x is x + (width - 1) / 2; the offset is taken from half the target width, 240.
    const struct
    {
        QRect rect;
        QList<int> codes;
    } table[] = {
        {QRect(150, 160, 200, 200), {}},              // top at min, offset 9
        {QRect(150, 270, 200, 200), {}},              // top at max
        {QRect(150, 150, 200, 200), {117}},
        {QRect(150, 280, 200, 200), {118}},
        {QRect(200, 200, 100, 200), {116}},           // offset 9
        {QRect(140, 200, 180, 200), {}},              // width at min, offset -11
        {QRect(100, 200, 300, 200), {}},              // width at max, offset 9
        {QRect(100, 200, 301, 200), {115}},           // offset 10
        {QRect(171, 200, 180, 200), {}},              // offset 20
        {QRect(172, 200, 180, 200), {114}},           // offset 21
        {QRect(131, 200, 180, 200), {}},              // offset -20
        {QRect(130, 200, 180, 200), {114}},           // offset -21
        {QRect(90, 150, 301, 200), {117, 115}},       // offset 0
        {QRect(230, 300, 200, 200), {118, 114}},      // offset 89
        {QRect(50, 100, 100, 200), {117, 116, 114}},  // offset -141
    };
    for (const auto &c : table) {
        Fkit::StFaceAttr face;
        face.rect = c.rect;
        QList<int> codes;
        reviewer.checkFaceBox(face, codes);
        EXPECT_EQ(codes, c.codes) << c.rect.x() << "," << c.rect.y() << " width " << c.rect.width();
        // The single form returns only the first listed code, or 0 when the list is empty.
        EXPECT_EQ(reviewer.checkFaceBox(face), c.codes.value(0, 0));
    }
}

TEST(FwFaceBoxCheck, CentreUsesTargetWidthAndLogs)
{
    FW::ReviewConfig cfg = defaultConfig();
    const FW::Reviewer reviewer(&cfg);
    Fkit::StFaceAttr face;
    face.rect = QRect(200, 200, 200, 100);
    // Width 200 and top 200 are in range, but the centre 200 + 199 / 2 = 299 is 59 from 240.
    EXPECT_EQ(reviewer.checkFaceBox(face), 114); // centre 299, offset 59

    face.rect = QRect(200, 200, 100, 200);
    FW::ReviewConfig loose = cfg;
    // Widening the width range lets a 100-wide box pass; moved to x 230, its centre is 230 + 49 =
    // 279, offset 39, which fails only the centre rule.
    loose.width = {50, 300};
    const FW::Reviewer looseReviewer(&loose);
    EXPECT_EQ(looseReviewer.checkFaceBox(face), 0); // offset 9
    face.rect.moveLeft(230);
    LogCapture log;
    EXPECT_EQ(looseReviewer.checkFaceBox(face), 114); // offset 39
    EXPECT_TRUE(log.has("face xmid 39 out of range [-20,20]")) << log.lines.join('|').toStdString();

    face.rect = QRect(90, 150, 301, 200);
    log.lines.clear();
    QList<int> codes;
    reviewer.checkFaceBox(face, codes);
    EXPECT_TRUE(log.has("face top 150 < 160"));
    EXPECT_TRUE(log.has("face width 301 > 300"));
    // codes is not cleared between the calls; only the log lines are checked here.
    face.rect = QRect(150, 280, 170, 200);
    reviewer.checkFaceBox(face, codes);
    EXPECT_TRUE(log.has("face top 280 > 270"));
    EXPECT_TRUE(log.has("face width 170 < 180"));
}

TEST(FwFileSizeCheck, KilobytesTruncated)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const FW::ReviewConfig cfg = defaultConfig();
    const FW::Reviewer reviewer(&cfg);
    const struct
    {
        int bytes;
        int code;
    } table[] = {{20479, 120}, {20480, 0}, {41983, 0}, {41984, 119}, {0, 120}};
    for (const auto &c : table) {
        const QString path = dir.filePath(QString("f%1.bin").arg(c.bytes));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(c.bytes, 'x'));
        f.close();
        EXPECT_EQ(reviewer.checkFileSize(path), c.code) << c.bytes;
    }
    // A missing file is treated like an empty one and fails the minimum, but passes once the
    // minimum is 0.
    EXPECT_EQ(reviewer.checkFileSize(dir.filePath("missing.jpg")), 120);
    FW::ReviewConfig noMin = cfg;
    noMin.fileSize.min = 0;
    EXPECT_EQ(FW::Reviewer(&noMin).checkFileSize(dir.filePath("missing.jpg")), 0);
}

TEST(FwImageSizeCheck, OnlyAreasCount)
{
    const FW::ReviewConfig cfg = defaultConfig();
    const FW::Reviewer reviewer(&cfg);
    const struct
    {
        int w, h, code;
    } table[] = {
        {480, 640, 0}, {640, 480, 0}, {481, 640, 125}, {479, 640, 113}, {1921, 1080, 125},
        {0, 0, 113},   {65536, 65536, 125}, // would wrap to 0 in 32 bits
    };
    for (const auto &c : table)
        EXPECT_EQ(reviewer.checkImageSize(c.w, c.h), c.code) << c.w << "x" << c.h;

    FW::ReviewConfig big = cfg;
    big.imageSize = QSize(1920, 1200);
    // Under 1920 × 1200 the area 2,073,600 is below the minimum of 2,304,000 and gives 113; one
    // more row gives 125, so the pixel cap is reported ahead of the minimum.
    EXPECT_EQ(FW::Reviewer(&big).checkImageSize(1920, 1080), 113);
    EXPECT_EQ(FW::Reviewer(&big).checkImageSize(1920, 1081), 125); // above the pixel cap
}

} // namespace
