// Decoding in a child of the worker's decoding host (the real program, started as one): the same
// pixels as decoding in place, and bounds that hold whatever the decoder does.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "LogCapture.h"
#include "TestData.h"
#include "Wait.h"
#include "common/Photo/DecodeApart.h"
#include "common/Photo/ImageHeader.h"
#include "common/protocol/ErrorCode.h"

namespace {

class DecodeApart : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { FW::decodeApart(kolvtest::binDir() + QStringLiteral("/grell")); }
    static void TearDownTestSuite() { FW::stopDecodeHost(); }

    static std::vector<uchar> photoBytes() { return fileBytes(kolvtest::photo(QStringLiteral("p001.jpg"))); }

    // With the size the header declares, as the worker asks, so the child decodes in place where
    // it can.
    static int decode(const std::vector<uchar> &bytes, cv::Mat &out, FW::DecodeTrial trial = FW::DecodeTrial::Decode)
    {
        const FW::ImageHeader header = FW::readImageHeader(bytes.data(), bytes.size());
        return FW::decodeInChild(bytes.data(), bytes.size(), out, QStringLiteral("photo"), trial,
                                 FW::DecodeBounds(), header.width, header.height);
    }

    static std::vector<uchar> fileBytes(const QString &path)
    {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray b = f.readAll();
        return std::vector<uchar>(b.begin(), b.end());
    }

    // The processes the host has running: the one waiting for the next photo.
    static QList<QByteArray> childrenOf(pid_t pid)
    {
        QFile f(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
        QList<QByteArray> pids = f.open(QIODevice::ReadOnly) ? f.readAll().simplified().split(' ') : QList<QByteArray>();
        pids.removeAll(QByteArray());
        return pids;
    }

    // Until the host runs nothing but one child other than `gone`; false when that never comes.
    static bool onlyANewChild(pid_t host, const QByteArray &gone)
    {
        QElapsedTimer t;
        t.start();
        do {
            const QList<QByteArray> now = childrenOf(host);
            if (now.size() == 1 && now.first() != gone)
                return true;
            ::usleep(10000);
        } while (t.elapsed() < kolvtest::kNeverMs);
        return false;
    }
};

// Each photo gives the pixels decoding in the worker itself gave, or fails where that failed: a
// decoder that stops after the header (a truncated file) leaves nothing to review.
TEST_F(DecodeApart, EveryPhotoGivesThePixelsOfDecodingInPlace)
{
    const cv::Mat photo = cv::imdecode(photoBytes(), cv::IMREAD_COLOR);
    ASSERT_FALSE(photo.empty());
    std::vector<std::pair<std::string, std::vector<uchar>>> cases;
    for (const char *ext : {".jpg", ".png", ".bmp", ".tiff", ".webp"}) {
        std::vector<uchar> bytes;
        ASSERT_TRUE(cv::imencode(ext, photo, bytes));
        cases.emplace_back(ext, bytes);
    }
    // Smaller, then larger again: the pixel memory is reused at every size.
    cv::Mat small;
    cv::resize(photo, small, cv::Size(), 0.25, 0.25);
    std::vector<uchar> smallJpeg;
    ASSERT_TRUE(cv::imencode(".jpg", small, smallJpeg));
    cases.emplace_back("small jpg", smallJpeg);
    for (const kolvtest::Photo &p : kolvtest::manifest())
        cases.emplace_back(p.file.toStdString(), fileBytes(kolvtest::photo(p.file)));
    cases.emplace_back("garbage", std::vector<uchar>(4096, 0x5a));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        const cv::Mat here = cv::imdecode(c.second, cv::IMREAD_COLOR);
        cv::Mat apart;
        const int code = decode(c.second, apart);
        if (here.empty()) {
            EXPECT_EQ(code, ErrInvalidImage);
            EXPECT_TRUE(apart.empty());
            continue;
        }
        ASSERT_EQ(code, ErrOk);
        ASSERT_EQ(apart.size(), here.size());
        ASSERT_EQ(apart.type(), here.type());
        EXPECT_EQ(cv::norm(apart, here, cv::NORM_INF), 0);
    }
}

// Decoders that misbehave in ways no header check knows: the kernel holds the child, the worker
// answers 132 with the reason and the next photo is decoded by the same host.
TEST_F(DecodeApart, ADecoderThatSpinsOrAllocatesIsStoppedAndTheHostServesOn)
{
    struct Case
    {
        FW::DecodeTrial trial;
        const char *reason;
    };
    const Case cases[] = {
        {FW::DecodeTrial::Spin, "Photo decoding stopped at its bound of 10 s of CPU time"},
        {FW::DecodeTrial::Allocate, "Photo decoding stopped at its memory bound of 768 MB"},
    };
    const std::vector<uchar> bytes = photoBytes();
    cv::Mat image;
    ASSERT_EQ(decode(bytes, image), ErrOk);
    const pid_t host = FW::decodeHostPid();
    ASSERT_GT(host, 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        ASSERT_TRUE(onlyANewChild(host, QByteArray()));
        const QByteArray taking = childrenOf(host).value(0);
        LogCapture log;
        EXPECT_EQ(decode(bytes, image, c.trial), ErrInvalidImage);
        EXPECT_TRUE(image.empty());
        EXPECT_TRUE(log.contains(QtWarningMsg, QString::fromLatin1(c.reason))) << log.lines.join('\n').toStdString();
        // The child that took it is gone; the next one waits.
        EXPECT_TRUE(onlyANewChild(host, taking));
        ASSERT_EQ(decode(bytes, image), ErrOk);
        EXPECT_EQ(FW::decodeHostPid(), host);
    }
}

TEST_F(DecodeApart, AHostEndedFromOutsideIsStartedAgainAndNoneOutlivesItsStop)
{
    const std::vector<uchar> bytes = photoBytes();
    cv::Mat image;
    ASSERT_EQ(decode(bytes, image), ErrOk);
    const pid_t first = FW::decodeHostPid();
    ASSERT_GT(first, 0);
    // Ended with the child it kept waiting, before the next photo.
    const QList<QByteArray> spare = childrenOf(first);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    QElapsedTimer t;
    t.start();
    const auto ended = [&] {
        bool all = kolvtest::processEnded(first);
        for (const QByteArray &pid : spare)
            all = all && kolvtest::processEnded(pid.toLongLong());
        return all;
    };
    while (!ended() && t.elapsed() < kolvtest::kNeverMs)
        ::usleep(10000);
    ASSERT_TRUE(ended());
    ASSERT_EQ(decode(bytes, image), ErrOk);
    const pid_t second = FW::decodeHostPid();
    EXPECT_NE(second, first);
    FW::stopDecodeHost();
    EXPECT_EQ(FW::decodeHostPid(), 0);
    // Reaped, not left as a zombie.
    EXPECT_NE(::kill(second, 0), 0);
    EXPECT_NE(::waitpid(second, nullptr, WNOHANG), second);
}

} // namespace
