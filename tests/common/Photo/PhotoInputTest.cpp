// Reading a photo: one non-blocking open, the descriptor checked, everything from the bytes read.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>

#include <memory>
#include <vector>
#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostileFiles.h"
#include "LogCapture.h"
#include "common/Photo/PhotoInput.h"
#include "common/protocol/ErrorCode.h"

namespace {

bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// Each source path yields a name under /cache/day made of a millisecond stem, a dot and whatever
// follows the source's last dot; a folder name with a dot ("/photos.d") does not count, and a
// source without a dot still gives a name ending in a dot with an empty suffix.
TEST(PhotoInput, TmpFileNameKeepsTheSuffixAfterTheLastDot)
{
    struct Case {
        const char *src;
        const char *suffix;
    };
    const Case cases[] = {
        {"/photos/a.jpg", "jpg"},
        {"/photos/archive.tar.gz", "gz"},
        {"/photos.d/noext", ""},
        {"relative/b.PNG", "PNG"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.src);
        // The time is read before and after the call, so the stem must fall between the two; a
        // call made between 1699 and 1701 must give a stem from 1699 to 1701.
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QString name = FW::tmpFileName(QString::fromUtf8(c.src), "/cache/day");
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(name.startsWith("/cache/day/")) << name.toStdString();
        const QString rest = name.mid(QStringLiteral("/cache/day/").size());
        // The stem is all digits, so the first dot of the rest is the one after it and everything
        // beyond is the suffix: archive.tar.gz gives "gz".
        const int dot = rest.indexOf('.');
        ASSERT_GT(dot, 0);
        const qint64 ms = rest.left(dot).toLongLong();
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
        EXPECT_EQ(QString::fromUtf8(c.suffix), rest.mid(dot + 1));
    }
}

// Nothing that is not a regular file is read, and nothing blocks: a FIFO without a writer, a
// device, a folder. A missing path is 122, the others 132.
TEST(PhotoInput, RefusesWhatIsNotARegularFileWithoutBlocking)
{
    // The fixtures cover a FIFO, a one-channel image, a text file named as a PNG, a link to the
    // FIFO, a link to a missing name, and a regular file used as a folder.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath("pipe.png");
    ASSERT_EQ(0, ::mkfifo(QFile::encodeName(fifo).constData(), 0600));
    const QString good = dir.filePath("good.png");
    // An 8x6 single-channel image is written so that a colour read must widen it.
    ASSERT_TRUE(cv::imwrite(QFile::encodeName(good).toStdString(), cv::Mat(8, 6, CV_8UC1, cv::Scalar(9))));
    const QString text = dir.filePath("text.png");
    ASSERT_TRUE(writeAll(text, "plain text"));
    const QString link = dir.filePath("link.png");
    ASSERT_EQ(0, ::symlink(QFile::encodeName(fifo).constData(), QFile::encodeName(link).constData()));
    const QString dangling = dir.filePath("dangling.png");
    ASSERT_EQ(0, ::symlink("nowhere.png", QFile::encodeName(dangling).constData()));

    struct Case {
        QString path;
        int open;
        bool decodes;
    };
    const Case cases[] = {
        {good, 0, true},
        {text, 0, false},
        {fifo, ErrInvalidImage, false},
        {link, ErrInvalidImage, false},
        {dir.path(), ErrInvalidImage, false},
        {QStringLiteral("/dev/zero"), ErrInvalidImage, false},
        {dir.filePath("missing.png"), ErrFileMissing, false},
        {dangling, ErrFileMissing, false},
        {good + "/below", ErrFileMissing, false},
        {QString(), ErrFileMissing, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The open runs on its own thread, so a reader stuck on the FIFO hangs only that thread
        // and wait_for can see it.
        auto done = std::async(std::launch::async, [&] {
            FW::PhotoInput photo(c.path);
            cv::Mat image;
            const int opened = photo.open();
            // Decoding runs only after a successful open; otherwise the open code stands in for
            // the decode result, so such a case counts as not decoded.
            const int decoded = opened == 0 ? photo.decode(image) : opened;
            return std::make_tuple(opened, decoded, image);
        });
        // Opening the FIFO for writing gives a reader blocked on it a writer, so the future can
        // finish; without this, done.wait and the future's destruction would hang the test.
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
            if (fd >= 0)
                ::close(fd);
            done.wait();
            FAIL() << "a reader blocked";
        }
        const auto r = done.get();
        EXPECT_EQ(c.open, std::get<0>(r));
        EXPECT_EQ(c.decodes, std::get<1>(r) == 0);
        // An image must come out exactly when decoding returned 0.
        EXPECT_EQ(c.decodes, !std::get<2>(r).empty());
        if (c.decodes) {
            // Colour reads give three channels also for a grey file.
            EXPECT_EQ(CV_8UC3, std::get<2>(r).type());
        }
    }
}

// A link re-pointed between a photo and a FIFO while photos are read: every read ends at once,
// with the photo or with 132, never blocked on the FIFO.
TEST(PhotoInput, LinkFlippedToAFifoNeverBlocks)
{
    QTemporaryDir dir;
    const QString good = dir.filePath("good.jpg");
    ASSERT_TRUE(cv::imwrite(QFile::encodeName(good).toStdString(), cv::Mat(64, 48, CV_8UC3, cv::Scalar(1, 2, 3))));
    const QString fifo = dir.filePath("pipe");
    ASSERT_EQ(0, ::mkfifo(QFile::encodeName(fifo).constData(), 0600));
    const QString link = dir.filePath("photo.jpg");
    // The flipper is held in a unique_ptr so that it can be destroyed at a chosen moment, before
    // the FIFO is opened for writing.
    auto flipper = std::make_unique<kolvtest::LinkFlipper>(link, good, fifo);
    auto reads = std::async(std::launch::async, [&] {
        int photos = 0, refused = 0, other = 0;
        for (int i = 0; i < 400; ++i) {
            cv::Mat image;
            // A new PhotoInput is made on each pass, so each of the 400 reads opens the link
            // again.
            const int code = FW::PhotoInput(link).read(image);
            (code == 0 ? photos : code == ErrInvalidImage ? refused : other)++;
        }
        return std::make_tuple(photos, refused, other);
    });
    // All 400 reads have 60 seconds in total.
    const bool finished = reads.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    flipper.reset();
    if (!finished) {
        // Unblock the reader before failing, so the test ends.
        for (int i = 0; i < 100 && reads.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready; ++i) {
            // With O_NONBLOCK the writer's open fails at once when no reader waits, so this loop
            // never blocks; it runs at most 100 times at 10 ms each.
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        FAIL() << "a read blocked on the FIFO";
    }
    const auto r = reads.get();
    EXPECT_EQ(0, std::get<2>(r)) << "only the photo or 132";
    // Every read has to end as a photo or as a refusal; with other at 0, the two counts add up to
    // 400.
    EXPECT_EQ(400, std::get<0>(r) + std::get<1>(r));
}

// Images that declare more pixels than the bound, or a decoder's work beyond the pixels, are
// refused from their header at once, with the reason in the log; images within it decode as before.
QByteArray progressiveJpeg()
{
    std::vector<uchar> buf;
    // A 640x480 progressive JPEG has several scans but is within the bounds, so it must still
    // decode with code 0.
    cv::imencode(".jpg", cv::Mat(480, 640, CV_8UC3, cv::Scalar(30, 60, 90)), buf, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    return QByteArray(reinterpret_cast<const char *>(buf.data()), int(buf.size()));
}

TEST(PhotoInput, DeclaredSizeAboveTheBoundIsRefusedBeforeDecoding)
{
    QTemporaryDir dir;
    kolvtest::TiffLayout oneTile;
    // The expected log line gives this TIFF's image as 1x1, below its single 8192x8192 tile.
    oneTile.tileWidth = oneTile.tileLength = 8192;
    const QByteArray tile = kolvtest::tiffOf(oneTile);
    struct Case {
        const char *name;
        QByteArray bytes;
        int code;
        const char *line;
    };
    // The 3x1000000 sliver has 3,000,000 pixels, below the bound in the log lines, so one very
    // long side is not refused by itself. The wrapping case fills eight bytes from offset 16 with
    // 0xFF, which the log line reads back as two sides of 4294967295.
    const Case cases[] = {
        {"bomb.jpg", kolvtest::jpegDeclaring(30000, 30000), ErrInvalidImage, "Image(30000x30000) over 67108864 pixels"},
        {"bomb.png", kolvtest::greyPng(10000, 10000), ErrInvalidImage, "Image(10000x10000) over 67108864 pixels"},
        {"bomb.bmp", kolvtest::bmpDeclaring(20000, 20000), ErrInvalidImage, "Image(20000x20000) over 67108864 pixels"},
        {"sliver.png", kolvtest::greyPng(3, 1000000), 0, ""},
        {"scans.jpg", kolvtest::jpegScanBomb(8192, 300), ErrInvalidImage, "scans over 256, not decoded"},
        {"wrapping.png", kolvtest::greyPng(1, 1).replace(16, 8, QByteArray(8, '\xFF')), ErrInvalidImage,
         "Image(4294967295x4294967295) over 67108864 pixels"},
        {"progressive.jpg", progressiveJpeg(), 0, ""},
        {"tile.tif", tile, ErrInvalidImage, "TIFF strip or tile (8192x8192) larger than its image (1x1), not decoded"},
        {"text.png", kolvtest::pngWithTextChunks(kolvtest::greyPng(8, 8), 9, 7900000), ErrInvalidImage,
         "PNG of more than 67108864 bytes of metadata, not decoded"},
        {"unknown.xyz", QByteArray("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8 +X 8\n"), ErrInvalidImage,
         "unknown image format"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty buffer here means a helper could not build its bytes, and the case would test
        // nothing.
        ASSERT_FALSE(c.bytes.isEmpty());
        const QString path = dir.filePath(c.name);
        ASSERT_TRUE(writeAll(path, c.bytes));
        // The capture is made once per case, so only the lines of this read are checked.
        const LogCapture log;
        cv::Mat image;
        EXPECT_EQ(c.code, FW::PhotoInput(path).read(image));
        EXPECT_EQ(c.code == 0, !image.empty());
        // An empty expected line means the case needs no log check.
        if (*c.line) {
            EXPECT_TRUE(log.contains(QtWarningMsg, c.line)) << log.dump();
        }
    }
}

// The temp copy: made from the bytes read (the path is not opened again), only where the C
// runtime could not open the path, and removed with the photo.
TEST(PhotoInput, TempCopyIsMadeFromTheBytesAndRemovedWithThePhoto)
{
    QTemporaryDir dir;
    const QString src = dir.filePath("a.jpg");
    ASSERT_TRUE(writeAll(src, "bytes of a"));
    const QString tmpDir = dir.filePath("cache");
    ASSERT_TRUE(QDir().mkpath(tmpDir));
    {
        FW::PhotoInput photo(src);
        ASSERT_EQ(0, photo.open());
        // With no probe set, every path that opened counts as openable, so the call returns 0 and
        // copies nothing.
        EXPECT_EQ(0, photo.copyWhenUnopenable(tmpDir));
        EXPECT_TRUE(QDir(tmpDir).isEmpty()) << "no probe: every opened path is openable";
    }
    // The probe is global: once it says no path can be opened, a copy is made. It is reset at the
    // end of the test so later tests are not affected.
    FW::setStdioProbe([](const QString &) { return false; });
    {
        FW::PhotoInput photo(src);
        ASSERT_EQ(0, photo.open());
        ASSERT_TRUE(QFile::remove(src)); // the copy comes from what was read
        EXPECT_EQ(0, photo.copyWhenUnopenable(tmpDir));
        const QStringList made = QDir(tmpDir).entryList(QDir::Files);
        // Exactly one file is made in the cache folder, and it holds the bytes read before the
        // source was removed.
        ASSERT_EQ(1, made.size());
        QFile copy(tmpDir + "/" + made.first());
        ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
        EXPECT_EQ(QByteArray("bytes of a"), copy.readAll());
    }
    // The photo has gone out of scope, which must remove its copy.
    EXPECT_TRUE(QDir(tmpDir).isEmpty());
    {
        ASSERT_TRUE(writeAll(src, "bytes of a"));
        FW::PhotoInput photo(src);
        ASSERT_EQ(0, photo.open());
        // A cache folder that does not exist gives ErrInvalidImage.
        EXPECT_EQ(ErrInvalidImage, photo.copyWhenUnopenable(dir.filePath("no/such/cache")));
    }
    FW::setStdioProbe(nullptr);
}

} // namespace

namespace {

// libjpeg's own warnings reach the log as warnings instead of raw standard error.
TEST(PhotoInput, DecoderWarningsGoToTheLog)
{
    QTemporaryDir dir;
    std::vector<uchar> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", cv::Mat(64, 64, CV_8UC3, cv::Scalar(10, 20, 30)), jpeg));
    // end() - 2 is before the two-byte end marker, so the four bytes land inside the file.
    jpeg.insert(jpeg.end() - 2, {1, 2, 3, 4}); // stray bytes before the end marker
    const QString path = dir.filePath("stray.jpg");
    ASSERT_TRUE(writeAll(path, QByteArray(reinterpret_cast<const char *>(jpeg.data()), int(jpeg.size()))));
    const LogCapture log;
    cv::Mat image;
    // The stray bytes only cause a warning: the read still returns 0.
    EXPECT_EQ(0, FW::PhotoInput(path).read(image));
    EXPECT_TRUE(log.contains(QtWarningMsg, "extraneous bytes before marker 0xd9")) << log.dump();
}

} // namespace
