// Hostile photos through the worker's socket, sent to every service that reads a photo:
// decompression bombs (a JPEG of about 140 KB declaring 30000 x 30000 pixels, a real 10000 x 10000
// grey PNG of about 100 KB), headers that lead a size reader astray (FF 00 fill and a false frame
// header in APP1, a TIFF repeating its size, TIFF headers cut to 5 and 7 bytes), a progressive
// 8192 x 8192 JPEG of 20000 empty scans, and TIFFs whose 256 tags all point at one region of 1 and
// 8 MB (EXIF amplification); files that only start like an accepted format (DICM at byte 128
// behind a PNM or WebP start, a deflated DICOM data set of 2 GiB behind a PNM start), a 1 x 1 TIFF
// of one 32768 x 32752 tile, a PNG whose text inflates to 1.5 GB and one whose data goes on for
// 4 GiB past its rows; shapes whose decoding costs beyond their pixels: TIFFs of 16384 x 4096 and
// 1048576 x 64 in tiles 16 wide and each as large as the image, an arithmetic-coded progressive
// CMYK 8192 x 8192 JPEG of 256 DC scans, a progressive CMYK JPEG (Huffman; arithmetic-coded of
// 256 scans) in the one strip of an 8192 x 8192 TIFF, and a run-length BMP. Prints each answer's
// code and time, and per file the growth of the worker's peak memory over its memory before the
// file (VmHWM reset through clear_refs).
// Then the costliest photos of each accepted format that pass the caps, each sent to one service
// that decodes: the worker's time (wall and CPU) and the growth of its peak memory, and what the
// decoding child spent (its CPU time and peak memory, from the worker's log).
// Runs the worker without its models: the refusal, or the decoding, comes before any analysis.
#include "HostileFiles.h"
#include "TestData.h"
#include "WorkerClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <functional>
#include <unistd.h>

#include <jpeglib.h>
#include <tiffio.h>

namespace {

// The worker's CPU time so far, in seconds.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = f.readAll().split(')').last().trimmed().split(' ');
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 after the name.
    if (fields.size() <= 12)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray encoded(const char *ext, const cv::Mat &img, const std::vector<int> &params = {})
{
    std::vector<uchar> buf;
    cv::imencode(ext, img, buf, params);
    return QByteArray(reinterpret_cast<const char *>(buf.data()), int(buf.size()));
}

cv::Mat noise(int rows, int cols, int type)
{
    cv::Mat m(rows, cols, type);
    cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
    return m;
}

// A progressive CMYK JPEG declaring side x side, its first (DC, all four components) or last scan
// repeated without data up to scans scans: the decoder keeps 2 bytes per sample of 4 components
// and passes over them for each scan.
QByteArray cmykScans(int side, int scans, bool repeatFirst)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = c.image_height = 16;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    std::vector<unsigned char> row(16 * 4, 90);
    while (c.next_scanline < 16) {
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    QByteArray bytes(reinterpret_cast<const char *>(mem), int(size));
    jpeg_destroy_compress(&c);
    free(mem);
    const int sof = bytes.indexOf(QByteArray("\xFF\xC2", 2));
    const QByteArray sos("\xFF\xDA", 2);
    const int scan = repeatFirst ? bytes.indexOf(sos) : bytes.lastIndexOf(sos);
    for (int k : {5, 7}) {
        bytes[sof + k] = char(side >> 8);
        bytes[sof + k + 1] = char(side);
    }
    const QByteArray header = bytes.mid(scan, 2 + ((uchar(bytes[scan + 2]) << 8) | uchar(bytes[scan + 3])));
    const int have = bytes.count(QByteArray("\xFF\xDA", 2));
    bytes.chop(2);
    for (int i = have; i < scans; ++i)
        bytes.append(header);
    return bytes.append("\xFF\xD9", 2);
}

// A grey picture whose width need not be a multiple of 4.
cv::Mat gradient(int rows, int cols)
{
    cv::Mat m(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x)
            m.at<uchar>(y, x) = uchar((x + y) * 255 / (rows + cols));
    return m;
}

// An arithmetic-coded progressive CMYK JPEG of noise, side x side, as libjpeg's simple progression
// writes it (18 scans): the costliest honest arithmetic-coded photo at the pixel cap.
QByteArray arithmeticCmyk(int side)
{
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = c.image_height = JDIMENSION(side);
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    c.arith_code = TRUE;
    jpeg_simple_progression(&c);
    jpeg_start_compress(&c, TRUE);
    cv::Mat row(1, side * 4, CV_8UC1);
    while (c.next_scanline < c.image_height) {
        cv::randu(row, cv::Scalar::all(0), cv::Scalar::all(256));
        JSAMPROW r = row.data;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    QByteArray bytes(reinterpret_cast<const char *>(mem), int(size));
    jpeg_destroy_compress(&c);
    free(mem);
    return bytes;
}

// A deflated TIFF of width x height written by libtiff, of noise or of one grey level, in strips of
// rowsPerStrip rows or in tiles of tile x tile.
bool libtiffFile(const QString &path, int width, int height, int samples, bool withNoise, int rowsPerStrip, int tile = 0)
{
    TIFF *t = TIFFOpen(QFile::encodeName(path).constData(), "w");
    if (!t)
        return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_ZIPQUALITY, 1);
    if (samples == 4) {
        const uint16_t alpha = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha);
    }
    bool ok = true;
    if (tile > 0) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, tile);
        TIFFSetField(t, TIFFTAG_TILELENGTH, tile);
        std::vector<unsigned char> buf(size_t(TIFFTileSize(t)), 77);
        for (uint32_t i = 0; ok && i < TIFFNumberOfTiles(t); ++i)
            ok = TIFFWriteEncodedTile(t, i, buf.data(), tmsize_t(buf.size())) >= 0;
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
        for (int y = 0; ok && y < height; y += rowsPerStrip) {
            const int rows = std::min(rowsPerStrip, height - y);
            const cv::Mat strip = withNoise ? noise(rows, width * samples, CV_8UC1)
                                            : cv::Mat(rows, width * samples, CV_8UC1, cv::Scalar(77));
            ok = TIFFWriteEncodedStrip(t, TIFFComputeStrip(t, uint32_t(y), 0), strip.data, tmsize_t(strip.total())) >= 0;
        }
    }
    ok = TIFFWriteDirectory(t) && ok;
    TIFFClose(t);
    return ok;
}

} // namespace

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
        {"tall-tiles.tif", kolvtest::tiffOfTallTiles(16384, 4096)},
        {"tall-tiles-wide.tif", kolvtest::tiffOfTallTiles(1048576, 64)},
        {"arithmetic-scans.jpg", kolvtest::jpegOfEmptyScans(0xCA, 8192, 8192, 4, 256)},
        {"jpeg-strip.tif",
         kolvtest::tiffWithJpegStrip(kolvtest::jpegOfEmptyScans(0xC2, 8192, 8192, 4, 1), 8192, 8192, 4)},
        {"jpeg-strip-arithmetic.tif",
         kolvtest::tiffWithJpegStrip(kolvtest::jpegOfEmptyScans(0xCA, 8192, 8192, 4, 256), 8192, 8192, 4)},
        {"run-length.bmp", kolvtest::bmpRunLength(gradient(1350, 1350), 8)},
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

    using Write = std::function<bool(const QString &)>;
    const auto bytes = [](std::function<QByteArray()> make) -> Write {
        return [make](const QString &path) { return writeBytes(path, make()); };
    };
    const int side = 8192; // 64 megapixels, the cap
    const struct {
        const char *name;
        Write write;
    } costly[] = {
        {"cmyk-256-last-scans.jpg", bytes([&] { return cmykScans(side, 256, false); })},
        {"cmyk-256-first-scans.jpg", bytes([&] { return cmykScans(side, 256, true); })},
        {"noise-progressive.jpg", bytes([&] {
             return encoded(".jpg", noise(side, side, CV_8UC3),
                            {cv::IMWRITE_JPEG_QUALITY, 100, cv::IMWRITE_JPEG_PROGRESSIVE, 1});
         })},
        {"app1-64mb.jpg", bytes([] {
             const QByteArray jpeg = encoded(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(5)));
             return kolvtest::jpegWithApp1Segments(jpeg, 63 << 20);
         })},
        {"noise.png",
         bytes([&] { return encoded(".png", noise(side, side, CV_8UC3), {cv::IMWRITE_PNG_COMPRESSION, 1}); })},
        {"rgba16.png", bytes([&] { return encoded(".png", cv::Mat(side, side, CV_16UC4, cv::Scalar(1, 2, 3, 4))); })},
        {"text-63mb.png", bytes([] { return kolvtest::pngWithTextChunks(kolvtest::greyPng(8, 8), 8, 7900000); })},
        {"noise.bmp", bytes([&] { return encoded(".bmp", noise(side, side, CV_8UC3)); })},
        {"noise-one-strip.tif", [&](const QString &p) { return libtiffFile(p, side, side, 3, true, side); }},
        {"rgba-one-strip.tif", [&](const QString &p) { return libtiffFile(p, side, side, 4, false, side); }},
        {"tiles-16.tif", [&](const QString &p) { return libtiffFile(p, side, side, 1, false, 0, 16); }},
        {"strips-1-row.tif", [&](const QString &p) { return libtiffFile(p, 256, 1 << 18, 1, false, 1); }},
        {"tiles-16x16384.tif", bytes([] { return kolvtest::tiffOf({16384, 4096, 1, 8, 8, 0, 16, 16384, {}}); })},
        {"arithmetic-12-scans-cmyk.jpg", bytes([&] { return kolvtest::jpegOfEmptyScans(0xCA, side, side, 4, 12); })},
        {"arithmetic-progressive-cmyk.jpg", bytes([&] { return arithmeticCmyk(side); })},
        {"jpeg-strip-256-scans.tif", bytes([] {
             // The largest progressive CMYK strip whose coefficients and samples fit the strip bound.
             return kolvtest::tiffWithJpegStrip(kolvtest::jpegOfEmptyScans(0xC2, 5792, 5792, 4, 256), 5792, 5792, 4);
         })},
        {"alpha-lossless.webp", bytes([&] {
             return encoded(".webp", cv::Mat(side, side, CV_8UC4, cv::Scalar(10, 20, 30, 200)));
         })},
        {"alpha-lossy.webp",
         bytes([&] { return encoded(".webp", noise(side, side, CV_8UC4), {cv::IMWRITE_WEBP_QUALITY, 90}); })},
    };
    // The worker logs what each decoding child spent.
    const QString log = QDir::home().filePath("Documents/SELK/kolv/log/grell-1.log");
    const auto lastDecoding = [&log](qint64 from) -> QString {
        QFile f(log);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(from))
            return QStringLiteral("no log");
        const QByteArray text = f.readAll();
        const QByteArray mark = "Photo decoding took ";
        const int at = text.lastIndexOf(mark);
        if (at < 0)
            return QStringLiteral("not decoded");
        const int end = text.indexOf('\n', at);
        return QString::fromUtf8(text.mid(at + mark.size(), end < 0 ? -1 : end - at - mark.size())).trimmed();
    };
    std::printf("\nThe costliest photos within the caps, through PhotoAttributeDetection:\n");
    for (const auto &c : costly) {
        const QString path = sandbox.filePath(c.name);
        if (!c.write(path))
            return 1;
        const qint64 fileKb = QFileInfo(path).size() >> 10;
        const qint64 pid = worker.processId();
        const qint64 before = kolvtest::resetPeak(pid);
        const double cpu = cpuSeconds(pid);
        const qint64 logFrom = QFileInfo(log).size();
        QElapsedTimer t;
        t.start();
        const QJsonObject r = client.call(QJsonObject{{"type", "PhotoAttributeDetection"}, {"key", "costly"},
                                                      {"data", QJsonObject{{"img", path}}}});
        std::printf("  %-26s %7.1f MB  code %3d  %6.2f s (worker CPU %6.2f s)  worker peak memory growth %7.1f MB;"
                    " decoder: %s\n",
                    c.name, double(fileKb) / 1024, r.value("code").toInt(), double(t.nsecsElapsed()) / 1e9,
                    cpuSeconds(pid) - cpu, double(kolvtest::procKb(pid, "VmHWM:") - before) / 1024,
                    qPrintable(lastDecoding(logFrom)));
        QFile::remove(path);
    }
    client.send(kolvtest::request("Quit", "quit"));
    worker.waitForFinished(30000);
    return 0;
}
