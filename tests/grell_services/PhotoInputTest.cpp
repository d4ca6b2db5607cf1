// Hostile photo paths and files through the worker's socket, for every service that reads a photo.

#include "HostileFiles.h"
#include "GrellFixture.h"
#include "common/Exif/Signature.h"

#include <opencv2/imgproc.hpp>

#include <memory>

#include <csignal>

#include "Wait.h"

using namespace grelltest;

namespace {

// The services that read a photo, and what each answers for the race's small photo without the
// models (the detection finds it below its image size first).
const struct {
    const char *type;
    int photoCode;
} kReaders[] = {
    {"PhotoReview", 130},   {"PhotoDetect", 113}, {"PhotoAttributeDetection", 130},
    {"OutputCompliancePhoto", 130}, {"Seg", 130}, {"GetFeature", 130}, {"FileValidate", 0},
};

// Sends the photo to every service that reads one: each answers 132 before any decoding, but
// FileValidate, which only reads EXIF and answers 0.
void expectRefusedByEveryReader(Client &client, const QString &img, const char *name, int timeoutMs = kolvtest::kNeverMs)
{
    for (const auto &s : kReaders) {
        SCOPED_TRACE(std::string(name) + " " + s.type);
        const QJsonObject r = client.call(request(s.type, "hostile", QJsonObject{{"img", img}}), timeoutMs);
        ASSERT_FALSE(r.isEmpty()) << "no reply within " << timeoutMs << " ms: the worker is gone or stuck";
        EXPECT_EQ(r.value("code").toInt(), QString(s.type) == "FileValidate" ? 0 : 132);
    }
}

} // namespace

// A link flipped between a photo and a FIFO while requests run: every request is answered, with
// the photo's result or 132, and none waits on the FIFO.
TEST_F(GrellServices, PathFlippedToAFifoNeverBlocksTheWorker)
{
    setIni("Review/CheckFileSizeEnable", 0); // the detection reads every photo
    startWorker(false);
    const QString good = writeImage("good.jpg", cv::Mat(600, 480, CV_8UC3, cv::Scalar(200, 210, 220)));
    const QString fifo = makeFifo("pipe.jpg");
    const QString link = tmpPath("photo.jpg");
    auto flipper = std::make_unique<kolvtest::LinkFlipper>(link, good, fifo);
    for (int round = 0; round < 4; ++round) {
        for (const auto &s : kReaders) {
            SCOPED_TRACE(s.type);
            const QJsonObject r = client.call(request(s.type, "race", QJsonObject{{"img", link}}), kolvtest::kNeverMs);
            ASSERT_FALSE(r.isEmpty()) << "no reply: the worker is blocked";
            const int code = r.value("code").toInt();
            EXPECT_TRUE(code == s.photoCode || code == 132) << code;
        }
    }
    flipper.reset();
    // The worker still serves, and the path itself was what it read.
    EXPECT_EQ(call("FileValidate", "after", QJsonObject{{"img", good}}).value("code").toInt(), 0);
}

// Files that declare far more pixels than they hold are refused from their header with 132 by
// every service that decodes; FileValidate only reads their EXIF.
TEST_F(GrellServices, DecompressionBombsAreRefusedFromTheHeader)
{
    setIni("Review/FileSize", "0,100000"); // the detection reads every photo
    startWorker(false);
    const QString bombs[] = {
        writeFile("bomb.jpg", kolvtest::jpegDeclaring(30000, 30000)),
        writeFile("bomb.png", kolvtest::greyPng(10000, 10000)),
    };
    for (const QString &img : bombs) {
        for (const auto &s : kReaders) {
            SCOPED_TRACE(img.toStdString() + " " + s.type);
            const QJsonObject r = call(s.type, "bomb", QJsonObject{{"img", img}});
            ASSERT_FALSE(r.isEmpty());
            EXPECT_EQ(r.value("code").toInt(), QString(s.type) == "FileValidate" ? 0 : 132);
        }
    }
    EXPECT_TRUE(log().contains("Image(30000x30000) over 67108864 pixels, not decoded"));
    EXPECT_TRUE(log().contains("Image(10000x10000) over 67108864 pixels, not decoded"));
}

// Seg keeps the photo's own size above the pixel cap, with the mask computed on a reduced copy.
TEST_F(GrellServices, SegAboveThePixelCapKeepsThePhotosSize)
{
    REQUIRE_MODELS();
    startWorker(true);
    cv::Mat src = cv::imread(photo("p011.jpg").toStdString());
    ASSERT_FALSE(src.empty());
    cv::resize(src, src, cv::Size(), 2400.0 / src.cols, 2400.0 / src.cols, cv::INTER_CUBIC);
    ASSERT_GT(qint64(src.cols) * src.rows, 2073600);
    const QString big = writeImage("big.jpg", src);
    const QJsonObject r = call("Seg", "big", QJsonObject{{"img", big}, {"bgColor", "#FF0000"}});
    ASSERT_EQ(r.value("code").toInt(), 0) << r.value("msg").toString().toStdString();
    const cv::Mat out = cv::imread((imgDir + "/big.jpg").toStdString());
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.cols, src.cols);
    EXPECT_EQ(out.rows, src.rows);
    // The corners are the request's red, the middle of the face the photo's own.
    const cv::Scalar corner = cv::mean(out(cv::Rect(0, 0, 40, 40)));
    EXPECT_LT(std::abs(corner[2] - 255), 4);
    EXPECT_LT(corner[0] + corner[1], 8);
    const cv::Rect face(out.cols / 2 - 80, out.rows * 2 / 5 - 80, 160, 160);
    cv::Mat diff;
    cv::absdiff(out(face), src(face), diff);
    const cv::Scalar m = cv::mean(diff);
    EXPECT_LT((m[0] + m[1] + m[2]) / 3.0, 4.0);
    EXPECT_TRUE(log().contains(QStringLiteral("resize to")));
}

// Headers that lead a size reader astray, a JPEG of thousands of scans and TIFF headers cut
// short: every service that decodes refuses them with 132 before decoding, and answers at once.
TEST_F(GrellServices, MisleadingHeadersAndScanBombsAreRefusedBeforeDecoding)
{
    setIni("Review/FileSize", "0,100000"); // the detection reads every photo
    startWorker(false);
    const struct {
        const char *name;
        QByteArray bytes;
        const char *logLine;
    } files[] = {
        {"hidden-frame.jpg", kolvtest::jpegWithHiddenFrame(kolvtest::jpegDeclaring(30000, 30000), 16, 16),
         "Image(30000x30000) over 67108864 pixels, not decoded"},
        {"repeated-size.tif", kolvtest::tiffWithRepeatedSize(20000, 20000, 16, 16),
         "Image(20000x20000) over 67108864 pixels, not decoded"},
        {"scans.jpg", kolvtest::jpegScanBomb(8192, 2000), "scans over 256, not decoded"},
        {"cut5.tif", QByteArray("II\x2A\x00\x08", 5), "unknown image format"},
        {"shared.tif", kolvtest::tiffSharedRegion(256, 1 << 16), "unknown image format"},
        {"cut7.tif", QByteArray("MM\x00\x2A\x00\x00\x00", 7), "unknown image format"},
    };
    for (const auto &f : files) {
        expectRefusedByEveryReader(client, writeFile(f.name, f.bytes), f.name);
        EXPECT_TRUE(log().contains(QLatin1String(f.logLine))) << f.logLine;
    }
    EXPECT_FALSE(QFile::exists(imgDir + "/hostile.jpg"));
}

// Files that only start like an accepted format and reach another decoder of the image library
// (DICOM finds "DICM" at byte 128, deflated data sets included), files of formats the worker does
// not take (PFM and Sun raster, which the library decodes through a temporary file), and files whose
// decoder would spend far beyond the pixels they declare (a TIFF tile larger than its 1 x 1 image,
// inflating PNG text, PNG data past its rows, a PNG ending inside a chunk that declares 2 GB): every
// service that decodes answers 132 before any decoding, and the worker lives on without growing.
TEST_F(GrellServices, FilesForOtherDecodersOrCostingBeyondTheirPixelsAreRefused)
{
    setIni("Review/FileSize", "0,100000"); // the detection reads every photo
    startWorker(false);
    const auto encoded = [](const char *ext, const cv::Mat &m) {
        std::vector<uchar> b;
        cv::imencode(ext, m, b);
        return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
    };
    kolvtest::TiffLayout oneTile;
    oneTile.tileWidth = oneTile.tileLength = 16384;
    const struct {
        const char *name;
        QByteArray bytes;
        const char *logLine;
    } files[] = {
        {"marker.ppm", kolvtest::pnmWithDicomMarker(), "unknown image format"},
        {"marker.webp", kolvtest::webpWithDicomMarker(), "unknown image format"},
        {"deflated.ppm", kolvtest::pnmWithDeflatedDicom(256 << 20), "unknown image format"},
        {"tile.tif", kolvtest::tiffOf(oneTile),
         "TIFF strip or tile (16384x16384) larger than its image (1x1), not decoded"},
        {"one.pfm", encoded(".pfm", cv::Mat(1, 1, CV_32FC3, cv::Scalar::all(0.5))), "unknown image format"},
        {"one.ras", encoded(".ras", cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3))), "unknown image format"},
        {"text.png", kolvtest::pngWithTextChunks(kolvtest::greyPng(8, 8), 20, 7900000),
         "PNG of more than 67108864 bytes of metadata, not decoded"},
        {"data.png", kolvtest::pngWithDataPastItsRows(8, 8, 1 << 26), "PNG image data past its 8x8 pixels, not decoded"},
        {"cut.png", kolvtest::pngEndingInsideAChunk(kolvtest::greyPng(8, 8), 0x7E000000), "unknown image format"},
    };
    const qint64 pid = proc->processId();
    const qint64 before = kolvtest::resetPeak(pid);
    for (const auto &f : files) {
        expectRefusedByEveryReader(client, writeFile(f.name, f.bytes), f.name);
        EXPECT_TRUE(log().contains(QLatin1String(f.logLine))) << f.logLine;
    }
    EXPECT_EQ(proc->state(), QProcess::Running);
    const QString good = writeImage("good.jpg", cv::Mat(64, 48, CV_8UC3, cv::Scalar(1, 2, 3)));
    EXPECT_EQ(call("FileValidate", "after", QJsonObject{{"img", good}}).value("code").toInt(), 0);
    // The bytes read and the replies cost little; any decoding of these costs hundreds of MB.
    EXPECT_LT(kolvtest::procKb(pid, "VmHWM:") - before, 64 * 1024);
}

// The decoder itself is held to the cap the header check uses, whatever the worker was started
// with (the image library reads it from the environment the process starts with), and has no
// folder to write temporary files in.
TEST_F(GrellServices, TheWorkersDecoderIsHeldToTheCap)
{
    qputenv("OPENCV_IO_MAX_IMAGE_PIXELS", "1073741824");
    startWorker(false);
    qunsetenv("OPENCV_IO_MAX_IMAGE_PIXELS");
    EXPECT_EQ(call("FileValidate", "up", QJsonObject{{"img", tmpPath("none.jpg")}}).value("code").toInt(), 122);
    QFile environ(QStringLiteral("/proc/%1/environ").arg(proc->processId()));
    ASSERT_TRUE(environ.open(QIODevice::ReadOnly));
    const QList<QByteArray> vars = environ.readAll().split('\0');
    EXPECT_TRUE(vars.contains("OPENCV_IO_MAX_IMAGE_PIXELS=67108864"));
    EXPECT_FALSE(vars.contains("OPENCV_IO_MAX_IMAGE_PIXELS=1073741824"));
    // Nor does it get a folder for temporary files.
    EXPECT_TRUE(vars.contains("OPENCV_TEMP_PATH=/dev/null"));
}

// The mark lives only in the worker's own JPEGs: a TIFF or PNG carrying a valid mark is unsigned
// to FileValidate and reviewed like any photo, and a TIFF whose tags all point at one region is
// answered without reading its EXIF.
TEST_F(GrellServices, OnlyJpegsAreReadForTheirMark)
{
    const QByteArray key("abcdefghijklmnop");
    setIni("Review/SignKey", QString::fromLatin1(key));
    startWorker(false);
    const cv::Mat pixels(600, 480, CV_8UC3, cv::Scalar(200, 210, 220));
    const struct {
        const char *name;
        bool jpeg;
    } files[] = {{"signed.jpg", true}, {"signed.tif", false}, {"signed.png", false}};
    for (const auto &f : files) {
        SCOPED_TRACE(f.name);
        const QString img = writeImage(f.name, pixels);
        ASSERT_EQ(FW::sign(img, key), 0);
        ASSERT_TRUE(FW::verify(img, key));
        const QJsonObject v = call("FileValidate", "fv", QJsonObject{{"img", img}});
        EXPECT_EQ(v.value("code").toInt(), 0);
        EXPECT_EQ(v.value("data").toObject().value("valid").toBool(), f.jpeg);
        // Without the models only the signed-photo shortcut can answer 0.
        const QJsonObject r = call("PhotoReview", "pr", QJsonObject{{"img", img}});
        EXPECT_EQ(r.value("code").toInt(), f.jpeg ? 0 : 130);
    }
    const QString shared = writeFile("shared.tif", kolvtest::tiffSharedRegion(256, 1 << 20));
    const QJsonObject v = client.call(request("FileValidate", "amp", QJsonObject{{"img", shared}}), kolvtest::kNeverMs);
    ASSERT_FALSE(v.isEmpty());
    EXPECT_EQ(v.value("code").toInt(), 0);
    EXPECT_FALSE(v.value("data").toObject().value("valid").toBool());
}

// A regular file above what the worker reads still has its size: the detection's file-size check
// answers 119 from it, and the attribute detection reports it with 132.
TEST_F(GrellServices, FilesTooLargeToReadStillReportTheirSize)
{
    startWorker(false);
    const QString huge = tmpPath("huge.jpg");
    ASSERT_TRUE(kolvtest::sparseFile(huge, 300LL << 20));
    const QJsonObject d = call("PhotoDetect", "pd", QJsonObject{{"img", huge}});
    EXPECT_EQ(d.value("code").toInt(), 119);
    const QJsonObject a = call("PhotoAttributeDetection", "pa", QJsonObject{{"img", huge}});
    EXPECT_EQ(a.value("code").toInt(), 132);
    EXPECT_EQ(a.value("data").toObject().value("fileSizeKB").toInt(), 307200);
    EXPECT_EQ(a.value("data").toObject().value("format").toString(), QString("jpg"));
}

// The photo decoder's host is a process of the worker's own: it holds nothing of the worker's,
// a host ended from outside is replaced without losing a request, and none outlives the worker,
// also when the worker is killed.
TEST_F(GrellServices, TheDecoderHostLivesAndEndsWithTheWorker)
{
    setIni("Review/CheckFileSizeEnable", 0); // the detection decodes every photo
    startWorker(false);
    // The worker's one child, whichever of its threads started it.
    const auto hostOf = [this]() -> qint64 {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(proc->processId());
        QList<QByteArray> pids;
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile f(tasks + "/" + task + "/children");
            if (f.open(QIODevice::ReadOnly))
                pids += f.readAll().simplified().split(' ');
        }
        pids.removeAll(QByteArray());
        return pids.size() == 1 ? pids.first().toLongLong() : 0;
    };
    const QString img = writeImage("plain.png", cv::Mat(600, 480, CV_8UC3, cv::Scalar(90, 120, 150)));
    // Decoded: whatever the photo's verdict, not 132.
    const int code = call("PhotoDetect", "a", QJsonObject{{"img", img}}).value("code").toInt();
    ASSERT_NE(code, 132);
    const qint64 first = hostOf();
    ASSERT_GT(first, 0);
    // Its channel, its memory files and pipes beside the standard streams: no listening socket,
    // log or lock of the worker.
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(first));
    int sockets = 0;
    for (const QFileInfo &fd : fds.entryInfoList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        const QString target = QFile::symLinkTarget(fd.filePath());
        if (target.isEmpty())
            continue; // closed meanwhile: the host makes a pipe for each child it forks
        SCOPED_TRACE(target.toStdString());
        sockets += target.contains("socket:");
        EXPECT_TRUE(target == "/dev/null" || target.contains("pipe:") || target.contains("socket:")
                    || target.contains("/memfd:"));
    }
    EXPECT_EQ(sockets, 1);

    // Ended with the child it kept waiting, before the next photo: the worker finds it gone.
    QFile spares(QStringLiteral("/proc/%1/task/%1/children").arg(first));
    const QList<QByteArray> spare = spares.open(QIODevice::ReadOnly) ? spares.readAll().simplified().split(' ')
                                                                      : QList<QByteArray>();
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    ASSERT_TRUE(kolvtest::waitFor([&] {
        bool all = kolvtest::processEnded(first);
        for (const QByteArray &pid : spare)
            all = all && (pid.isEmpty() || kolvtest::processEnded(pid.toLongLong()));
        return all;
    }, kolvtest::kNeverMs));
    ASSERT_EQ(call("PhotoDetect", "b", QJsonObject{{"img", img}}).value("code").toInt(), code);
    const qint64 second = hostOf();
    ASSERT_GT(second, 0);
    EXPECT_NE(second, first);

    ::kill(pid_t(proc->processId()), SIGKILL);
    ASSERT_TRUE(proc->waitForFinished(kolvtest::kNeverMs));
    // Gone, or a zombie that is no longer the worker's to reap.
    EXPECT_TRUE(kolvtest::waitFor([second] { return kolvtest::processEnded(second); }, kolvtest::kNeverMs))
        << "the decoder host outlived the worker";
}
