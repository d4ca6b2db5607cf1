// The photo-reading helpers other services share.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/FaceWorker/ReadHelpers.h"
#include "PipelineSupport.h"

namespace {

// tmpFileName builds the folder, a slash, the current milliseconds, a dot and the text after the
// source's last dot. The clock is read before and after the call to bound the stamp. A dot in a
// folder name such as photos.d does not count.
TEST(ReadHelpers, TmpFileNameKeepsTheSuffixAfterTheLastDot)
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
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        const QString name = FW::tmpFileName(QString::fromUtf8(c.src), "/cache/day");
        const qint64 after = QDateTime::currentMSecsSinceEpoch();
        ASSERT_TRUE(name.startsWith("/cache/day/")) << name.toStdString();
        const QString rest = name.mid(QStringLiteral("/cache/day/").size());
        // The stamp is digits only, so the first dot in the rest is the one that ends it.
        const int dot = rest.indexOf('.');
        // A dot at position zero would mean an empty stamp, so the dot must come later.
        ASSERT_GT(dot, 0);
        const qint64 ms = rest.left(dot).toLongLong();
        EXPECT_GE(ms, before);
        EXPECT_LE(ms, after);
        // For noext the name still ends with a bare dot, so the part after it is empty.
        EXPECT_EQ(QString::fromUtf8(c.suffix), rest.mid(dot + 1));
    }
}

// isStdioReadable and cvRead must refuse a FIFO, a folder, a device, a missing path and an empty
// path without blocking. A text file is readable but does not decode.
TEST(ReadHelpers, ReadersRefuseWhatIsNotARegularFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString fifo = dir.filePath("pipe.png");
    ASSERT_EQ(0, ::mkfifo(QFile::encodeName(fifo).constData(), 0600));
    const QString good = dir.filePath("good.png");
    ASSERT_TRUE(cv::imwrite(QFile::encodeName(good).toStdString(), cv::Mat(8, 6, CV_8UC1, cv::Scalar(9))));
    const QString text = dir.filePath("text.png");
    ASSERT_TRUE(writeAll(text, "plain text"));

    struct Case {
        QString path;
        bool readable;
        bool decodes;
    };
    const Case cases[] = {
        {good, true, true},
        {text, true, false},
        {fifo, false, false},
        {dir.path(), false, false},
        {QStringLiteral("/dev/zero"), false, false},
        {dir.filePath("missing.png"), false, false},
        {QString(), false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // The readers run on another thread, so a read stuck on the FIFO shows up as a timeout
        // instead of hanging the suite.
        auto done = std::async(std::launch::async, [&] {
            return std::make_pair(FW::isStdioReadable(c.path),
                                  FW::cvRead(QFile::encodeName(c.path).toStdString(), 1));
        });
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Opening the FIFO as a writer frees a reader stuck on it, so done.wait() can return
            // before the failure is reported.
            const int fd = ::open(QFile::encodeName(fifo).constData(), O_WRONLY);
            if (fd >= 0)
                ::close(fd);
            done.wait();
            FAIL() << "a reader blocked";
        }
        const auto r = done.get();
        EXPECT_EQ(c.readable, r.first);
        EXPECT_EQ(c.decodes, !r.second.empty());
        if (c.decodes) {
            // Colour reads give three channels also for a grey file.
            EXPECT_EQ(CV_8UC3, r.second.type());
        }
    }
}

// The probe is consulted only for regular files. A probe answering true still leaves a folder
// unreadable, and nullptr brings back the default check.
TEST(ReadHelpers, ProbeSeamAnswersForRegularFilesOnly)
{
    QTemporaryDir dir;
    const QString good = dir.filePath("a.jpg");
    ASSERT_TRUE(writeAll(good, "x"));
    FW::setStdioProbe([](const QString &) { return false; });
    EXPECT_FALSE(FW::isStdioReadable(good));
    FW::setStdioProbe([](const QString &) { return true; });
    EXPECT_FALSE(FW::isStdioReadable(dir.path()));
    EXPECT_TRUE(FW::isStdioReadable(good));
    // This reset also keeps the probe from leaking into later tests.
    FW::setStdioProbe(nullptr);
    EXPECT_TRUE(FW::isStdioReadable(good));
}

} // namespace
