// The review pipeline in-process: the roads that end before the face kit need no models;
// the rest load the kits from the program folder and skip when the models are absent.
#include "CiSkip.h"
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/JpegWriter.h"
#include "common/FaceWorker/PhotoSign.h"
#include "common/Photo/PhotoInput.h"
#include "common/FaceWorker/Reviewer.h"
#include "common/protocol/ErrorCode.h"
#include "PipelineSupport.h"
#include "ThinRims.h"

namespace {

class Pipeline : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        outDir = dir.filePath("img");
        tmpDir = dir.filePath("cache");
        QDir().mkpath(outDir);
        QDir().mkpath(tmpDir);
        cfg = pipelineConfig(outDir, tmpDir);
    }
    void TearDown() override
    {
        FW::setStdioProbe(nullptr);
        FW::setSignStep(nullptr);
    }

    FW::Reviewer::ReviewOutput review(const QString &img, const QString &key = "k1", bool detail = false)
    {
        FW::Reviewer reviewer(&cfg);
        return reviewer.review({img, key, detail});
    }
    QString outPath(const QString &key = "k1") const { return outDir + "/" + key + ".jpg"; }

    // A textured 480 x 640 JPEG carrying a valid signature.
    QString signedPhoto(const QString &name)
    {
        cv::Mat m(640, 480, CV_8UC3);
        cv::RNG rng(7);
        rng.fill(m, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(m, m, cv::Size(9, 9), 3);
        const QString path = dir.filePath(name);
        EXPECT_TRUE(cv::imwrite(QFile::encodeName(path).toStdString(), m));
        EXPECT_EQ(0, FW::sign(path));
        EXPECT_TRUE(FW::verify(path));
        return path;
    }
    QStringList tmpEntries() const { return QDir(tmpDir).entryList(QDir::Files | QDir::NoDotAndDotDot); }

    QTemporaryDir dir;
    QString outDir;
    QString tmpDir;
    FW::ReviewConfig cfg;
};

TEST_F(Pipeline, MissingInputRemovesAnEarlierOutput)
{
    ASSERT_TRUE(writeAll(outPath(), "left by an earlier request"));
    LogCapture log;
    const QString img = dir.filePath("nosuch.jpg");
    const auto out = review(img);
    EXPECT_EQ(ErrFileMissing, out.code);
    EXPECT_EQ(img, out.imgFile);
    EXPECT_EQ(QStringLiteral("文件不存在"), out.detail);
    EXPECT_FALSE(QFile::exists(outPath()));
    EXPECT_TRUE(log.contains(errorText(ErrFileMissing))) << log.lines.join('\n').toStdString();
}

TEST_F(Pipeline, UndecodableFileIs132)
{
    const QString img = dir.filePath("fake.jpg");
    ASSERT_TRUE(writeAll(img, "%PDF-1.4 not an image"));
    ASSERT_TRUE(writeAll(outPath(), "old"));
    LogCapture log;
    const auto out = review(img);
    EXPECT_EQ(ErrInvalidImage, out.code);
    EXPECT_EQ(img, out.imgFile);
    EXPECT_EQ(errorText(ErrInvalidImage), out.detail);
    EXPECT_FALSE(QFile::exists(outPath()));
    EXPECT_TRUE(log.contains("cv::imread failed")) << log.lines.join('\n').toStdString();
}

// Opening a FIFO for reading blocks until a writer comes; the review must refuse it without opening.
TEST_F(Pipeline, NonRegularPathsAreRefusedWithoutBlocking)
{
    const QString fifo = dir.filePath("pipe.jpg");
    ASSERT_EQ(0, ::mkfifo(QFile::encodeName(fifo).constData(), 0600));
    const QString folder = dir.filePath("folder.jpg");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QStringList paths = {fifo, folder, QStringLiteral("/dev/zero")};
    for (const QString &path : paths) {
        SCOPED_TRACE(path.toStdString());
        auto done = std::async(std::launch::async, [&] { return review(path); });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Free the blocked reader so the test can end, then fail.
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
            if (fd >= 0)
                ::close(fd);
            done.wait();
            FAIL() << "the review blocked on a non-regular file";
        }
        const auto out = done.get();
        EXPECT_EQ(ErrInvalidImage, out.code);
        EXPECT_EQ(path, out.imgFile);
        EXPECT_TRUE(tmpEntries().isEmpty());
    }
}

TEST_F(Pipeline, SignedPhotoIsCopiedAsItIsAndReplacesAnEarlierOutput)
{
    const QString img = signedPhoto("signed.jpg");
    ASSERT_TRUE(writeAll(outPath(), "old bytes of an earlier request"));
    LogCapture log;
    const auto out = review(img);
    EXPECT_EQ(0, out.code);
    EXPECT_EQ(outPath(), out.imgFile);
    EXPECT_TRUE(out.detail.isEmpty());
    EXPECT_EQ(readAll(img), readAll(outPath()));
    EXPECT_TRUE(log.contains("verified")) << log.lines.join('\n').toStdString();
    // Nothing after the shortcut runs: no decoding, no kit.
    EXPECT_FALSE(log.contains("get attr"));
}

TEST_F(Pipeline, FailedShortcutCopyIs131)
{
    const QString img = signedPhoto("signed.jpg");
    cfg.outputDir = dir.filePath("no/such/folder");
    const auto out = review(img);
    EXPECT_EQ(ErrImageNotProduced, out.code);
    EXPECT_EQ(img, out.imgFile);
    EXPECT_EQ(errorText(ErrImageNotProduced), out.detail);
}

// A photo that lies at the output path itself (reviewed under its own name) is the caller's:
// the shortcut keeps it as the output, and a failure leaves it in place.
TEST_F(Pipeline, PhotoAtTheOutputPathIsNeverLost)
{
    struct Case {
        const char *name;
        bool isSigned;
        int code;
    };
    const Case cases[] = {{"signed", true, 0}, {"broken", false, ErrInvalidImage}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString img = outPath(c.name);
        if (c.isSigned) {
            const QString made = signedPhoto("made.jpg");
            ASSERT_TRUE(QFile::rename(made, img));
        } else {
            ASSERT_TRUE(writeAll(img, "not an image"));
        }
        const QByteArray before = readAll(img);
        const auto out = review(img, c.name);
        EXPECT_EQ(c.code, out.code);
        EXPECT_EQ(img, out.imgFile);
        EXPECT_EQ(before, readAll(img));
    }
}

// With the check skipped, a signed photo is reviewed like any other; without loaded kits that
// ends at the measurement with 130, and the earlier output is gone.
TEST_F(Pipeline, SkipVerifyReviewsASignedPhoto)
{
    if (QFile::exists(QStringLiteral("model/facekit/facekit-model.bin")))
        GTEST_SKIP() << "kits are loadable from the working folder";
    const QString img = signedPhoto("signed.jpg");
    cfg.bSkipVerify = true;
    ASSERT_TRUE(writeAll(outPath(), "old"));
    const auto out = review(img);
    EXPECT_EQ(ErrModelLoad, out.code);
    EXPECT_FALSE(QFile::exists(outPath()));
}

// The branch for paths the C runtime cannot open: a copy under the current milliseconds with the
// source's suffix is reviewed and removed afterwards, on success and on failure.
TEST_F(Pipeline, UnopenablePathIsReviewedFromATempCopy)
{
    QStringList probed;
    FW::setStdioProbe([&](const QString &p) {
        probed << p;
        return false;
    });
    struct Case {
        const char *name;
        bool isSigned;
        int code;
    };
    const Case cases[] = {{"signed.jpg", true, 0}, {"broken.jpg", false, ErrInvalidImage}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString img = c.isSigned ? signedPhoto(c.name) : dir.filePath(c.name);
        if (!c.isSigned) {
            ASSERT_TRUE(writeAll(img, "not an image"));
        }
        probed.clear();
        LogCapture log;
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const auto out = review(img);
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        EXPECT_EQ(c.code, out.code);
        EXPECT_EQ(QStringList{img}, probed);
        const QString used = log.find("use tmp file");
        const QRegularExpression re(QStringLiteral("use tmp file \"%1/(\\d+)\\.jpg\"")
                                        .arg(QRegularExpression::escape(tmpDir)));
        const auto m = re.match(used);
        ASSERT_TRUE(m.hasMatch()) << log.lines.join('\n').toStdString();
        const qint64 ms = m.captured(1).toLongLong();
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
        EXPECT_TRUE(log.contains("remove tmp file"));
        EXPECT_TRUE(tmpEntries().isEmpty()) << tmpEntries().join(',').toStdString();
        if (c.isSigned) {
            EXPECT_EQ(readAll(img), readAll(outPath()));
        } else {
            EXPECT_EQ(img, out.imgFile);
        }
    }
}

TEST_F(Pipeline, FailedTempCopyIs132)
{
    FW::setStdioProbe([](const QString &) { return false; });
    cfg.tmpDir = dir.filePath("no/such/cache");
    const QString img = signedPhoto("signed.jpg");
    LogCapture log;
    const auto out = review(img);
    EXPECT_EQ(ErrInvalidImage, out.code);
    EXPECT_FALSE(QFile::exists(outPath()));
    EXPECT_TRUE(log.contains("Copy file failed from")) << log.lines.join('\n').toStdString();
}

// A library exception inside the review ends only that request: 131, no output left behind.
TEST_F(Pipeline, ExceptionFailsTheRequestCleanly)
{
    const QString img = signedPhoto("signed.jpg");
    ASSERT_TRUE(writeAll(outPath(), "old"));
    FW::setStdioProbe([](const QString &) -> bool { throw std::runtime_error("probe exploded"); });
    LogCapture log;
    const auto out = review(img);
    EXPECT_EQ(ErrImageNotProduced, out.code);
    EXPECT_EQ(img, out.imgFile);
    EXPECT_EQ(errorText(ErrImageNotProduced), out.detail);
    EXPECT_FALSE(QFile::exists(outPath()));
    EXPECT_TRUE(log.contains("probe exploded"));
    EXPECT_TRUE(tmpEntries().isEmpty());
}

// The pixel cap: larger images are reduced before the kit sees them. The resize comes before the
// measurement, so it shows even when the kits are not loaded.
TEST_F(Pipeline, LargeImagesAreReducedBeforeMeasurement)
{
    struct Case {
        int cols, rows;
        const char *line; // empty: no resize
    };
    const Case cases[] = {
        {1920, 1080, ""},
        {3840, 2160, "Image(3840x2160) resize to (1920x1080)"},
        {3000, 4000, "Image(3000x4000) resize to (810x1080)"},
        {1921, 1080, "Image(1921x1080) resize to (1920x1079)"},
        // A sliver whose short side would scale to nothing keeps one pixel instead of failing.
        {3, 1000000, "Image(3x1000000) resize to (1x1080)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cols);
        const QString img = dir.filePath(QStringLiteral("big%1.png").arg(c.cols));
        ASSERT_TRUE(cv::imwrite(QFile::encodeName(img).toStdString(),
                                cv::Mat(c.rows, c.cols, CV_8UC3, cv::Scalar(200, 200, 200))));
        LogCapture log;
        const auto out = review(img);
        EXPECT_NE(0, out.code);
        if (*c.line) {
            EXPECT_TRUE(log.contains(c.line)) << log.lines.join('\n').toStdString();
        } else {
            EXPECT_FALSE(log.contains("resize to"));
        }
    }
}

// ---- with the kits ---------------------------------------------------------------------------

class PipelineKits : public Pipeline
{
protected:
    static void SetUpTestSuite()
    {
        const QString bin = QStringLiteral(KOLV_TEST_BIN_DIR);
        if (!QFile::exists(bin + "/model/facekit/facekit-model.bin") || !QFile::exists(bin + "/model/fkseg/model.cpu"))
            return;
        // The kits find their models relative to the working folder, as in the worker.
        const QString old = QDir::currentPath();
        QDir::setCurrent(bin);
        loaded = Fkit::load(false);
        QDir::setCurrent(old);
    }
    static void TearDownTestSuite()
    {
        if (loaded)
            Fkit::unload();
        loaded = false;
    }
    void SetUp() override
    {
        Pipeline::SetUp();
        if (!loaded)
            KOLV_SKIP_OUTSIDE_CI() << "models missing in " KOLV_TEST_BIN_DIR "/model (run tools/models/build.sh)";
    }
    static QString photo(const char *name) { return QStringLiteral(KOLV_TEST_PHOTOS_DIR "/") + name; }

    static bool loaded;
};
bool PipelineKits::loaded = false;

TEST_F(PipelineKits, RejectionsAndTheirReasons)
{
    struct Case {
        const char *file;
        bool detail;
        bool stretch;
        int code;
        QList<int> reasons; // detail mode: every listed reason in order
        const char *log;
    };
    const Case cases[] = {
        // Two faces: 109 also in detail mode.
        {"p031.jpg", true, false, ErrMultiFace, {ErrMultiFace}, ""},
        // Detail mode lists every failing attribute; nothing after the first stage runs.
        {"p014.jpg", true, false, ErrYaw, {ErrYaw, ErrGlasses}, ""},
        {"p014.jpg", false, false, ErrYaw, {ErrYaw}, ""},
        // 450 wide against a 480 target without stretching.
        {"p011.jpg", false, false, ErrImageTooSmall, {ErrImageTooSmall}, "image width: 450 smaller than 480"},
        {"p002.png", false, false, ErrNoFace, {ErrNoFace}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.detail ? " detail" : ""));
        cfg.bStretch = c.stretch;
        ASSERT_TRUE(writeAll(outPath(), "old"));
        LogCapture log;
        const auto out = review(photo(c.file), "k1", c.detail);
        EXPECT_EQ(c.code, out.code);
        QStringList texts;
        for (int r : c.reasons)
            texts << errorText(r);
        EXPECT_EQ(texts.join(','), out.detail);
        EXPECT_EQ(photo(c.file), out.imgFile);
        EXPECT_FALSE(QFile::exists(outPath()));
        if (*c.log) {
            EXPECT_TRUE(log.contains(c.log)) << log.lines.join('\n').toStdString();
        }
        EXPECT_FALSE(log.contains("seg \"k1\"")) << "rejected before the background step";
    }
}

// A compliant frontal face with much room below it (p011 padded with its own blue to 450x1300) is
// measured twice, before and after framing, and neither reading fails the pitch.
TEST_F(PipelineKits, FaceHighInATallPhotoIsNoPitchFailure)
{
    const cv::Mat img = cv::imread(QFile::encodeName(photo("p011.jpg")).toStdString());
    ASSERT_FALSE(img.empty());
    cv::Mat tall;
    cv::copyMakeBorder(img, tall, 0, 1300 - img.rows, 0, 0, cv::BORDER_CONSTANT, cv::Scalar(0x9A, 0x89, 0x65));
    const QString path = dir.filePath("tall.png");
    ASSERT_TRUE(cv::imwrite(QFile::encodeName(path).toStdString(), tall));
    cfg.color = QColor("#65899A");
    cfg.bStretch = true;
    const auto out = review(path, "k1", true);
    EXPECT_FALSE(out.detail.split(',').contains(errorText(ErrPitch))) << out.detail.toStdString();
    EXPECT_NE(ErrPitch, out.code);
}

// Thin gold frames with lightly tinted lenses on a photo that otherwise passes are glasses (108), through
// the worker's own grey hand-over to the kit. Pupils of p001 as its label notes them.
TEST_F(PipelineKits, ThinGoldRimsAreGlasses)
{
    const cv::Mat img = cv::imread(QFile::encodeName(photo("p001.jpg")).toStdString());
    ASSERT_FALSE(img.empty());
    const cv::Mat rimmed = kolvtest::withThinRims(img, {560, 545}, {776, 549}, 3, cv::Scalar(60, 170, 210), 0.15);
    const QString path = dir.filePath("rimmed.png");
    ASSERT_TRUE(cv::imwrite(QFile::encodeName(path).toStdString(), rimmed));
    cfg.color = QColor("#C5C9C8");
    cfg.bStretch = true;
    const auto out = review(path, "k1", true);
    EXPECT_EQ(ErrGlasses, out.code);
    EXPECT_EQ(errorText(ErrGlasses), out.detail);
}

// A photo that passes becomes a signed 480 x 640 JPEG of 20-40 KB at 300 dpi; reviewed again it
// takes the signed-photo shortcut. With white asked for, its grey background is segmented.
TEST_F(PipelineKits, PassingPhotoBecomesASignedOutput)
{
    struct Case {
        const char *bg;
        bool seg;
    };
    const Case cases[] = {{"#C5C9C8", false}, {"#FFFFFF", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bg);
        cfg.color = QColor(c.bg);
        cfg.bStretch = true;
        cfg.bBoxTmp = true;
        LogCapture log;
        const auto out = review(photo("p001.jpg"));
        ASSERT_EQ(0, out.code) << out.detail.toStdString();
        EXPECT_EQ(outPath(), out.imgFile);
        EXPECT_TRUE(out.detail.isEmpty());
        // The three diagnostic images share the key as their stem, in the temporary folder.
        EXPECT_EQ((QStringList{"k1_bgc.png", "k1_box1.jpg", "k1_box2.jpg"}), tmpEntries());
        EXPECT_EQ(c.seg, log.contains("seg \"k1\"")) << log.lines.join('\n').toStdString();
        EXPECT_EQ(!c.seg, log.contains("skip seg"));

        const QByteArray bytes = readAll(outPath());
        EXPECT_GE(bytes.size(), 20 * 1024);
        EXPECT_LT(bytes.size(), 41 * 1024);
        const cv::Mat m = cv::imread(QFile::encodeName(outPath()).toStdString());
        EXPECT_EQ(480, m.cols);
        EXPECT_EQ(640, m.rows);
        // JFIF density: units 1 (dpi), 300 x 300.
        ASSERT_GE(bytes.size(), 18);
        EXPECT_EQ(1, bytes[13]);
        EXPECT_EQ(300, (uchar(bytes[14]) << 8) | uchar(bytes[15]));
        EXPECT_EQ(300, (uchar(bytes[16]) << 8) | uchar(bytes[17]));
        EXPECT_TRUE(FW::verify(outPath()));

        const QString again = dir.filePath("again.jpg");
        QFile::remove(again);
        ASSERT_TRUE(QFile::copy(outPath(), again));
        LogCapture log2;
        const auto out2 = review(again, "k2");
        EXPECT_EQ(0, out2.code);
        EXPECT_TRUE(log2.contains("verified"));
        EXPECT_EQ(bytes, readAll(outPath("k2")));
    }
}

// While the signing step runs, every name in the output folder (the output's own included) is swapped
// for a link to a file elsewhere, as a local attacker would: the photo is signed in memory and written
// once, replacing the links; nothing is written through them.
TEST_F(PipelineKits, LinksSwappedInWhileSigningAreReplacedNotWrittenThrough)
{
    // A photo of the user's elsewhere: the signing step could sign it in place.
    std::vector<uchar> encoded;
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(64, 48, CV_8UC3, cv::Scalar(90, 120, 150)), encoded));
    const QByteArray precious(reinterpret_cast<const char *>(encoded.data()), int(encoded.size()));
    const QString outside = dir.filePath("outside.jpg");
    ASSERT_TRUE(writeAll(outside, precious));
    QStringList swapped;
    FW::setSignStep([&](QByteArray &jpeg) {
        QStringList names = QDir(outDir).entryList(QDir::Files | QDir::Hidden | QDir::System);
        names << QFileInfo(outPath()).fileName();
        for (const QString &name : names) {
            QFile::remove(outDir + "/" + name);
            if (QFile::link(outside, outDir + "/" + name))
                swapped << name;
        }
        return FW::signData(jpeg);
    });
    cfg.color = QColor("#C5C9C8");
    cfg.bStretch = true;
    const auto out = review(photo("p001.jpg"));
    ASSERT_EQ(0, out.code) << out.detail.toStdString();
    ASSERT_TRUE(swapped.contains(QFileInfo(outPath()).fileName())) << swapped.join(',').toStdString();
    EXPECT_TRUE(precious == readAll(outside)) << "written through a link";
    const QFileInfo at(outPath());
    EXPECT_FALSE(at.isSymLink());
    EXPECT_TRUE(at.isFile());
    EXPECT_TRUE(FW::verify(outPath()));
    const cv::Mat m = cv::imread(QFile::encodeName(outPath()).toStdString());
    EXPECT_EQ(480, m.cols);
    EXPECT_EQ(640, m.rows);
}

} // namespace
