// The review configuration: range texts, loading from kolv.ini with odd values, and the dump.

#include "common/FaceWorker/ReviewConfig.h"
#include "kolv/Config/AppConfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "LogCapture.h"

#include <gtest/gtest.h>

namespace {

TEST(Range, ParseTable)
{
    // Bounds are sorted. A single number or an empty text gives the default -100..100. A
    // non-numeric part reads as 0, and parts after the second are ignored.
    const struct { const char *text; int min, max; } rows[] = {
        {"20, 40", 20, 40}, {"40,20", 20, 40}, {"5", -100, 100}, {"", -100, 100}, {"a,7", 0, 7},
        {"1,2,3", 1, 2}, {",5", 0, 5}, {" -15 , 15 ", -15, 15}, {"-3,-3", -3, -3}, {"x,y", 0, 0},
    };
    for (const auto &r : rows) {
        const FW::Range range = FW::Range::parse(r.text);
        EXPECT_EQ(range.min, r.min) << r.text;
        EXPECT_EQ(range.max, r.max) << r.text;
    }
}

TEST(Range, InclusiveAtBothEnds)
{
    const FW::Range r(-10, 10);
    EXPECT_TRUE(r.contains(-10));
    EXPECT_TRUE(r.contains(10));
    EXPECT_FALSE(r.contains(11));
    EXPECT_TRUE(r.isAbove(11));
    EXPECT_FALSE(r.isAbove(10));
    EXPECT_TRUE(r.isBelow(-11));
    EXPECT_FALSE(r.isBelow(-10));
    EXPECT_EQ(r.toString(), QString("-10,10"));
    // A default-constructed Range is the same -100..100 that parse falls back to.
    EXPECT_EQ(FW::Range(), FW::Range(-100, 100));
}

TEST(ReviewConfig, ImageSizeText)
{
    // One number serves as both sides. With more than two, the first and last are taken. A
    // non-number becomes 0, and an empty text gives 0 x 0.
    const struct { const char *text; QSize size; } rows[] = {
        {"480,640", {480, 640}}, {"480", {480, 480}}, {"480,640,800", {480, 800}}, {"", {0, 0}}, {"a,640", {0, 640}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(FW::parseImageSize(r.text), r.size) << r.text;
}

// Review/ImageSize from kolv.ini into the review: the first part is the width and the last the height;
// only a side that comes out empty or not positive falls back to the default, with the log line.
TEST(ReviewConfig, ImageSizeFromKolvIni)
{
    const struct {
        const char *value;
        QSize size;
        bool invalid;
    } rows[] = {
        {"\"480,640\"", {480, 640}, false},
        {"\"640,480\"", {640, 480}, false},
        {"480", {480, 480}, false},
        {"\"480,640,800\"", {480, 800}, false},
        {"480,640,800", {480, 800}, false}, // unquoted: Qt reads a list
        {"\" 240 , x , 320 \"", {240, 320}, false},
        {"\"480,640,0\"", {480, 640}, true},
        {"\"0,640\"", {480, 640}, true},
        {"\"480,\"", {480, 640}, true},
        {"\",640\"", {480, 640}, true},
        {"\"-480,640\"", {480, 640}, true},
        {"big", {480, 640}, true},
        {"", {480, 640}, true},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.value);
        // Each row gets its own file and its own CAppConfig, so no value carries over between
        // rows.
        const QString path = dir.filePath(QStringLiteral("kolv%1.ini").arg(n++));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray("[Review]\nImageSize=") + r.value + "\n");
        f.close();
        LogCapture log;
        CAppConfig app;
        app.init(path, 0);
        FW::ReviewConfig c;
        FW::loadReviewConf(c, app);
        EXPECT_EQ(c.imageSize, r.size);
        EXPECT_EQ(log.contains("Invalid Setting. Key:\"Review/ImageSize\""), r.invalid) << qPrintable(log.text());
    }
}

TEST(ReviewConfig, InitialValuesBeforeLoading)
{
    // The values before loading differ from the kolv.ini defaults, for example sharpness 0 against
    // 90 and bStretch false against true.
    const FW::ReviewConfig c;
    EXPECT_EQ(c.sharpness, 0);
    EXPECT_EQ(c.pitch, FW::Range(-100, 100));
    EXPECT_FLOAT_EQ(c.confidence.human, 0.9997f);
    EXPECT_EQ(c.cpos, 15);
    EXPECT_EQ(c.ctype, 0);
    EXPECT_FALSE(c.color.isValid());
    EXPECT_FLOAT_EQ(c.odis, 5.2f);
    EXPECT_FALSE(c.imageSize.isValid());
    EXPECT_TRUE(c.bSkipSeg);
    EXPECT_TRUE(c.bRoiEnable);
    EXPECT_FALSE(c.bStretch);
}

TEST(ReviewConfig, TableKeysAreRegisteredAndDefaultsComeFromThem)
{
    CAppConfig registered;
    registered.useDefaults();
    // Every table row that names a source key, except Property rows, must be a key CAppConfig
    // registers.
    for (const FW::ConfRow &row : FW::reviewConfTable()) {
        if (row.source && row.kind != FW::ConfKind::Property) {
            EXPECT_TRUE(registered.isRegistered(row.source)) << row.source;
        }
    }
    const FW::ReviewConfig c = FW::defaultReviewConf();
    EXPECT_EQ(c.sharpness, 90);
    EXPECT_TRUE(c.eyeOpen);
    EXPECT_FALSE(c.mouthClose);
    EXPECT_EQ(c.pitch, FW::Range(-15, 15));
    EXPECT_EQ(c.bodyTop, FW::Range(50, 110));
    EXPECT_FLOAT_EQ(c.confidence.mouth, 0.999f);
    EXPECT_EQ(c.ctype, 2);
    EXPECT_EQ(c.color, QColor("#FFFFFF"));
    EXPECT_FLOAT_EQ(c.odis, 5.196152f);
    EXPECT_EQ(c.red, FW::Range(0, 255));
    EXPECT_EQ(c.imageSize, QSize(480, 640));
    EXPECT_EQ(c.fileSize, FW::Range(20, 40));
    EXPECT_TRUE(c.bStretch);
    EXPECT_TRUE(c.bRoiEnable);
    EXPECT_FALSE(c.bSegTwice);
    // Nothing is opened or written for it.
    EXPECT_FALSE(CAppConfig::instance().isOpen());
}

class ReviewConfigLoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The singleton cannot be reopened within one process. After the first case has opened it,
        // later cases skip instead of reading stale settings.
        if (CAppConfig::instance().isOpen())
            GTEST_SKIP() << "the configuration opens once per process; run each case alone (ctest does)";
        ASSERT_TRUE(dir.isValid());
        // These application properties supply outputDir and tmpDir, as DefaultsAndTheirDump
        // checks.
        qApp->setProperty("ImgDir", dir.filePath("img"));
        qApp->setProperty("CacheDir", dir.filePath("cache/20260101"));
    }

    // The last configuration dump logged.
    QString lastLoadConfig() const
    {
        // Searches backwards, so the dump from the latest load wins over earlier ones.
        for (int i = log.lines.size() - 1; i >= 0; --i) {
            if (log.types[i] == QtDebugMsg && log.lines[i].startsWith("load config"))
                return log.lines[i];
        }
        return QString();
    }

    void open(const QByteArray &ini)
    {
        const QString path = dir.filePath("kolv.ini");
        // An empty argument writes no file, so init sees no kolv.ini and every default applies.
        if (!ini.isEmpty()) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(ini);
        }
        CAppConfig::instance().init(path, 0);
    }

    QTemporaryDir dir;
    LogCapture log;
};

TEST_F(ReviewConfigLoad, DefaultsAndTheirDump)
{
    open(QByteArray());
    FW::ReviewConfig c;
    FW::loadReviewConf(c);
    EXPECT_EQ(c.sharpness, 90);
    EXPECT_TRUE(c.eyeOpen);
    EXPECT_FALSE(c.mouthClose);
    EXPECT_EQ(c.top, FW::Range(160, 270));
    EXPECT_EQ(c.fileSize, FW::Range(20, 40));
    EXPECT_FLOAT_EQ(c.odis, 5.196152f);
    EXPECT_EQ(c.color, QColor("#FFFFFF"));
    EXPECT_EQ(c.imageSize, QSize(480, 640));
    EXPECT_EQ(c.outputDir, dir.filePath("img"));
    EXPECT_EQ(c.tmpDir, dir.filePath("cache/20260101"));

    // Confidences are printed with four decimals, ranges in brackets and outputDir quoted. cpos is
    // printed as four binary digits after 0x, so 15 appears as 0x1111.
    const QString want = QStringLiteral(
        "load config \n+---------ReviewConfig---------+\n"
        "Face:\n  sharpness: 90\n  eyeOpen: true\n  mouthClose: false\n  noMask: true\n  noGlass: true"
        "\n  pitch: [-15,15]\n  yaw: [-10,10]\n  roll: [-10,10]\n  top: [160,270]\n  width: [180,300]"
        "\n  xMidOffset: [-20,20]\n  bodyTop: [50,110]\n  confidence: \n    human: 0.9997\n    eye: 0.8000"
        "\n    mouth: 0.9990\n"
        "Background:\n  color: #ffffff\n  cpos: 0x1111\n  score: 3\n  ctype: 2\n  odis: 5.19615\n  nr: 0"
        "\n    red: [0,255]\n    green: [0,255]\n    blue: [0,255]\n  cdis: 10\n"
        "Algorithm:\n  outputDir: \"%1\"\n  imageSize: QSize(480, 640)\n  fileSize: [20,40]\n  flags: "
        "\n    bStretch: true\n    bSkipSeg: true\n    bSkipSegForce: false\n    bSegTwice: false"
        "\n    bSkipVerify: false\n    bBoxTmp: false\n    bRoiEnable: true"
        "\n+------------------------------+").arg(dir.filePath("img"));
    EXPECT_EQ(lastLoadConfig(), want) << lastLoadConfig().toStdString();
}

TEST_F(ReviewConfigLoad, OddValuesInKolvIni)
{
    open("[Face]\n"
         "EyeOpen=true\n"          // fails its check: the default (1) stands
         "MouthClose=1\n"
         "NoMask=2\n"              // fails: default 1
         "NoGlass=0\n"
         "Pitch=\"40,20\"\n"       // reversed bounds are valid, read lowest first
         "Yaw=5,25\n"              // unquoted: Qt reads a list
         "Roll=\" -5 , 5 \"\n"
         "FaceTop=abc\n"
         "Sharpness=abc\n"         // fails: default 90
         "HumanConfidence=0.5\n"
         "EyeConfidence=nan\n"     // fails: default 0.8
         "MouthConfidence=\" 0.75\"\n"
         "[Bg]\n"
         "Color=notacolour\n"      // fails its check: the default white, never black
         "CPos=3\n"
         "CType=7\n"              // outside 0..2: default 2
         "NrFlag=-1\n"            // default 0
         "CRate=\n"               // empty: default 3
         "ODis=0\n"
         "CiedeDelta=2.5\n"
         "NRangeB=\"1,2,3\"\n"
         "[Review]\n"
         "ImageSize=\"600,800\"\n"
         "FileSize=\"10,90\"\n"
         "CheckFileSizeEnable=0\n"
         "RoiEnable=0\n"
         "SkipSegEnable=0\n"
         "SegTwiceEnable=1\n");
    FW::ReviewConfig c;
    FW::loadReviewConf(c);
    EXPECT_TRUE(c.eyeOpen);
    EXPECT_TRUE(c.mouthClose);
    EXPECT_TRUE(c.noMask);
    EXPECT_FALSE(c.noGlass);
    EXPECT_EQ(c.pitch, FW::Range(20, 40));
    EXPECT_EQ(c.yaw, FW::Range(5, 25));
    EXPECT_EQ(c.roll, FW::Range(-5, 5));
    EXPECT_EQ(c.top, FW::Range(160, 270));
    EXPECT_EQ(c.sharpness, 90);
    EXPECT_FLOAT_EQ(c.confidence.human, 0.5f);
    EXPECT_FLOAT_EQ(c.confidence.eye, 0.8f);
    EXPECT_FLOAT_EQ(c.confidence.mouth, 0.75f);
    EXPECT_EQ(c.color, QColor("#FFFFFF"));
    EXPECT_EQ(c.cpos, 3);
    EXPECT_EQ(c.ctype, 2);
    // NrFlag -1 is refused and the default 0 stands. An empty CRate likewise leaves score at its
    // default of 3.
    EXPECT_EQ(c.nr, 0);
    EXPECT_EQ(c.score, 3);
    EXPECT_FLOAT_EQ(c.odis, 0.0f);
    EXPECT_FLOAT_EQ(c.cdis, 2.5f);
    EXPECT_EQ(c.blue, FW::Range(0, 255));
    EXPECT_EQ(c.imageSize, QSize(600, 800));
    EXPECT_EQ(c.fileSize, FW::Range(0, 90)); // only the lower bound is lifted
    EXPECT_FALSE(c.bRoiEnable);
    EXPECT_FALSE(c.bSkipSeg);
    EXPECT_TRUE(c.bSegTwice);
    // cpos 3 is binary 0011, so the dump shows 0x0011. ODis 0 is accepted and printed as 0.
    EXPECT_TRUE(lastLoadConfig().contains("\n  cpos: 0x0011\n")) << lastLoadConfig().toStdString();
    EXPECT_TRUE(lastLoadConfig().contains("\n  odis: 0\n"));
}

TEST_F(ReviewConfigLoad, LargeBackgroundDistanceDoesNotWrap)
{
    open("[Bg]\nODis=30000\n");
    FW::ReviewConfig c;
    FW::loadReviewConf(c);
    // An ini value of 30000 must come out near 51961.52 as a positive float, not wrapped into a
    // negative or small number.
    EXPECT_NEAR(c.odis, 51961.52f, 0.1f);
}

} // namespace

int main(int argc, char **argv)
{
    // The QCoreApplication must exist before any test runs, because ReviewConfigLoad::SetUp sets
    // properties on qApp.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
