// Hostile photos through the worker's socket, sent to every service that reads a photo:
// decompression bombs (a JPEG of about 140 KB declaring 30000 x 30000 pixels, a real 10000 x 10000
// grey PNG of about 100 KB), headers that lead a size reader astray (FF 00 fill and a false frame
// header in APP1, a TIFF repeating its size, TIFF headers cut to 5 and 7 bytes), a progressive
// 8192 x 8192 JPEG of 20000 empty scans, and TIFFs whose 256 tags all point at one region of 1 and
// 8 MB (EXIF amplification); files that only start like an accepted format (DICM at byte 128
// behind a PNM or WebP start, a deflated DICOM data set of 2 GiB behind a PNM start), a 1 x 1 TIFF
// of one 32768 x 32752 tile, a PNG whose text inflates to 1.5 GB and one whose data goes on for
// 4 GiB past its rows. Prints each answer's code and time, and per file the growth of the worker's
// peak memory over its memory before the file (VmHWM reset through clear_refs).
// Runs the worker without its models: the refusal comes before any analysis.
#include "HostileFiles.h"
#include "TestData.h"
#include "WorkerClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QTemporaryDir sandbox(QDir::tempPath() + "/input-bench-XXXXXX");
    if (!sandbox.isValid())
        return 1;
    kolvtest::useSandbox(sandbox.path());
    QDir().mkpath(sandbox.filePath("bin"));
    QCoreApplication app(argc, argv);

    // The worker from a folder of its own without models, so it writes its own kolv.ini.
    const QString bin = sandbox.filePath("bin");
    for (const QString &name : QDir(QStringLiteral(KOLV_TEST_BIN_DIR)).entryList(QDir::Files))
        if (name == "grell" || name.endsWith(".so"))
            QFile::copy(QStringLiteral(KOLV_TEST_BIN_DIR "/") + name, bin + "/" + name);
    QFile::setPermissions(bin + "/grell", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The detection reads every photo instead of stopping at its file size.
    QSettings(bin + "/kolv.ini", QSettings::IniFormat).setValue("Review/FileSize", "0,100000");

    kolvtest::TiffLayout oneTile;
    oneTile.tileWidth = 32768;
    oneTile.tileLength = 32752;
    const QByteArray tile = kolvtest::tiffOf(oneTile);
    const struct {
        const char *name;
        QByteArray bytes;
    } bombs[] = {
        {"bomb.jpg", kolvtest::jpegDeclaring(30000, 30000)},
        {"bomb.png", kolvtest::greyPng(10000, 10000)},
        {"hidden-frame.jpg", kolvtest::jpegWithHiddenFrame(kolvtest::jpegDeclaring(30000, 30000), 16, 16)},
        {"repeated-size.tif", kolvtest::tiffWithRepeatedSize(20000, 20000, 16, 16)},
        {"cut5.tif", QByteArray("II\x2A\x00\x08", 5)},
        {"cut7.tif", QByteArray("MM\x00\x2A\x00\x00\x00", 7)},
        {"scans.jpg", kolvtest::jpegScanBomb(8192, 20000)},
        {"shared-1mb.tif", kolvtest::tiffSharedRegion(256, 1 << 20)},
        {"shared-8mb.tif", kolvtest::tiffSharedRegion(256, 8 << 20)},
        {"dicom-marker.ppm", kolvtest::pnmWithDicomMarker()},
        {"dicom-marker.webp", kolvtest::webpWithDicomMarker()},
        {"deflated-dicom.ppm", kolvtest::pnmWithDeflatedDicom(2LL << 30)},
        {"tile.tif", tile},
        {"text.png", kolvtest::pngWithTextChunks(kolvtest::greyPng(8, 8), 200, 7900000)},
        {"data.png", kolvtest::pngWithDataPastItsRows(8, 8, 4LL << 30)},
    };
    QProcess worker;
    worker.setProgram(bin + "/grell");
    worker.setArguments({"--idx=1", "-c"});
    worker.setStandardOutputFile(QProcess::nullDevice());
    worker.start();
    kolvtest::WorkerClient client(-1, 30000);
    if (!worker.waitForStarted(5000) || !client.connect()) {
        std::fprintf(stderr, "worker did not start\n");
        return 1;
    }
    const char *services[] = {"PhotoReview", "PhotoDetect", "PhotoAttributeDetection", "OutputCompliancePhoto",
                              "Seg", "GetFeature", "FileValidate"};
    double worst = 0;
    for (const auto &b : bombs) {
        const QString path = sandbox.filePath(b.name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(b.bytes) != b.bytes.size())
            return 1;
        f.close();
        std::printf("%s, %d bytes:\n", b.name, b.bytes.size());
        const qint64 before = kolvtest::resetPeak(worker.processId());
        double slowest = 0;
        for (const char *s : services) {
            QElapsedTimer t;
            t.start();
            const QJsonObject r = client.call(QJsonObject{{"type", s}, {"key", "bomb"},
                                                          {"data", QJsonObject{{"img", path}}}});
            const double ms = double(t.nsecsElapsed()) / 1e6;
            worst = std::max(worst, ms);
            slowest = std::max(slowest, ms);
            std::printf("  %-24s code %3d  %8.1f ms\n", s, r.value("code").toInt(), ms);
        }
        std::printf("  slowest %.1f ms; worker peak memory growth %lld kB\n", slowest,
                    kolvtest::procKb(worker.processId(), "VmHWM:") - before);
    }
    const QString hwm = kolvtest::procStatus(worker.processId(), "VmHWM:");
    std::printf("slowest answer %.1f ms; worker peak memory VmHWM %s\n", worst, qPrintable(hwm));
    client.send(kolvtest::request("Quit", "quit"));
    worker.waitForFinished(30000);
    return 0;
}
