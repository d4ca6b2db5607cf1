// Photos of a few kilobytes whose decoding would cost far beyond their declared pixels, through the
// worker's socket.

#include "HostileFiles.h"
#include "GrellFixture.h"

using namespace grelltest;

// Tiles taller than their image (a decoder inflates a whole 64-megapixel tile for each 16 pixels of
// its width: minutes), arithmetic-coded scans that each decode every block (a minute and a half),
// a progressive CMYK JPEG in one TIFF strip (its coefficients on top of the strip: 777 MB more) and
// a run-length BMP (decoded with its rows shifted): each service that decodes answers 132 at once,
// with the reason in the log, and the worker serves on.
TEST_F(GrellServices, PhotosCostingBeyondTheirShapeAreRefusedAndTheWorkerServesOn)
{
    setIni("Review/FileSize", "0,100000"); // the detection reads every photo
    startWorker(false);
    const cv::Mat face = cv::imread(photo("p001.jpg").toStdString());
    ASSERT_FALSE(face.empty());
    ASSERT_NE(0, face.cols % 4); // rows the run-length decoder shifts
    const struct {
        const char *name;
        QByteArray bytes;
        const char *logLine;
    } files[] = {
        {"tall-tiles.tif", kolvtest::tiffOfTallTiles(16384, 4096),
         "TIFF strip or tile (16x4194304) larger than its image (16384x4096), not decoded"},
        {"arithmetic-scans.jpg", kolvtest::jpegOfEmptyScans(0xCA, 8192, 8192, 4, 256),
         "JPEG of 1073741824 arithmetic-coded blocks in its scans over 50331648, not decoded"},
        {"jpeg-strip.tif",
         kolvtest::tiffWithJpegStrip(kolvtest::jpegOfEmptyScans(0xC2, 8192, 8192, 4, 1), 8192, 8192, 4),
         "TIFF strip or tile of 536870912 bytes and 536870912 bytes of JPEG coefficients over 536870912, not decoded"},
        {"run-length.bmp", kolvtest::bmpRunLength(face, 8), "BMP compression 1, not decoded"},
    };
    for (const auto &f : files) {
        ASSERT_FALSE(f.bytes.isEmpty()) << f.name;
        const QString img = writeFile(f.name, f.bytes);
        for (const char *type : {"PhotoReview", "PhotoDetect"}) {
            SCOPED_TRACE(std::string(f.name) + " " + type);
            const QJsonObject r = client.call(request(type, "costly", QJsonObject{{"img", img}}), kolvtest::kNeverMs);
            ASSERT_FALSE(r.isEmpty()) << "no reply: the worker is gone or stuck decoding";
            EXPECT_EQ(r.value("code").toInt(), 132);
        }
        EXPECT_TRUE(log().contains(QLatin1String(f.logLine))) << f.logLine;
    }
    EXPECT_EQ(proc->state(), QProcess::Running);
    const QString good = writeImage("good.jpg", cv::Mat(600, 480, CV_8UC3, cv::Scalar(200, 210, 220)));
    const QJsonObject after =
        client.call(request("PhotoReview", "after", QJsonObject{{"img", good}}), kolvtest::kNeverMs);
    ASSERT_FALSE(after.isEmpty());
    EXPECT_NE(after.value("code").toInt(), 132);
}
