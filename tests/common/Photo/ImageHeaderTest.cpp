// The declared size of encoded images, read from the header alone.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "HostileFiles.h"
#include "common/Photo/ImageHeader.h"

namespace {

FW::ImageHeader headerOf(const std::vector<uchar> &bytes, size_t size)
{
    return FW::readImageHeader(bytes.data(), size);
}

// Every format the image library writes here reports the size the library itself decodes, and
// any cut of the header short of the size fields gives no size.
TEST(ImageHeader, SizesOfEveryFormatTheDecoderReads)
{
    struct Case {
        const char *ext;
        const char *format;
        int type;
    };
    const Case cases[] = {
        {".jpg", "JPEG", CV_8UC3},  {".png", "PNG", CV_8UC3}, {".bmp", "BMP", CV_8UC3},
        {".tiff", "TIFF", CV_8UC3}, {".webp", "WebP", CV_8UC3}, {".ppm", "PNM", CV_8UC3},
        {".pgm", "PNM", CV_8UC1},   {".pfm", "PNM", CV_32FC3}, {".ras", "SunRaster", CV_8UC3},
    };
    const cv::Size sizes[] = {{37, 23}, {1, 1}, {300, 17}};
    for (const Case &c : cases) {
        for (const cv::Size &s : sizes) {
            SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(s.width) + "x" + std::to_string(s.height));
            std::vector<uchar> bytes;
            ASSERT_TRUE(cv::imencode(c.ext, cv::Mat(s, c.type, cv::Scalar::all(1)), bytes));
            const FW::ImageHeader h = headerOf(bytes, bytes.size());
            ASSERT_NE(nullptr, h.format);
            EXPECT_STREQ(c.format, h.format);
            EXPECT_EQ(s.width, h.width);
            EXPECT_EQ(s.height, h.height);
            const cv::Mat decoded = cv::imdecode(bytes, cv::IMREAD_UNCHANGED);
            EXPECT_EQ(decoded.cols, h.width);
            EXPECT_EQ(decoded.rows, h.height);
            // Cut before its size fields, a header tells nothing.
            for (size_t n = 0; n < 6 && n < bytes.size(); ++n)
                EXPECT_EQ(nullptr, headerOf(bytes, n).format) << n;
        }
    }
}

TEST(ImageHeader, MalformedAndUnknownHeadersTellNothing)
{
    const std::vector<std::string> cases = {
        std::string(),
        std::string("\xFF\xD8\xFF\xDA\x00\x02", 6),                     // a scan before any frame
        std::string("\xFF\xD8\xFF\xC0\x00\x01", 6),                     // segment length below 2
        std::string("\xFF\xD8\xFF\xC0\x00\x11\x08\x00\x00\x00\x10", 11), // height 0
        std::string("\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDX\x00\x00\x00\x10\x00\x00\x00\x10", 24),
        std::string("II\x2A\x00\xFF\xFF\xFF\x7F", 8),                   // directory past the end
        std::string("P6 12"),                                             // no height
        std::string("P6 99999999999999999999 5 255\n"),                  // absurd width
        std::string("RIFF\x00\x00\x00\x00WEBPVP8 "),                    // cut short
        std::string("GIF89a\x10\x00\x10\x00"),
    };
    for (const std::string &c : cases) {
        SCOPED_TRACE(c);
        EXPECT_EQ(nullptr, FW::readImageHeader(reinterpret_cast<const unsigned char *>(c.data()), c.size()).format);
    }
    EXPECT_EQ(nullptr, FW::readImageHeader(nullptr, 10).format);
}

QByteArray encoded(const char *ext, const cv::Mat &img, const std::vector<int> &params = {})
{
    std::vector<uchar> buf;
    cv::imencode(ext, img, buf, params);
    return QByteArray(reinterpret_cast<const char *>(buf.data()), int(buf.size()));
}

FW::ImageHeader headerOf(const QByteArray &bytes)
{
    return FW::readImageHeader(reinterpret_cast<const unsigned char *>(bytes.constData()), size_t(bytes.size()));
}

// Headers written to lead a reader astray: what the reader says is what the decoder decodes, or
// the reader gives no size and the file is refused.
TEST(ImageHeader, TheReaderAgreesWithTheDecoderOrTellsNothing)
{
    const cv::Mat grey(30, 40, CV_8UC1, cv::Scalar(77));
    const QByteArray jpeg = encoded(".jpg", grey);
    const QByteArray progressive = encoded(".jpg", grey, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"plain jpeg", jpeg},
        {"jpeg: FF 00 fill, then a 16x16 frame header inside APP1", kolvtest::jpegWithHiddenFrame(jpeg, 16, 16)},
        {"jpeg: fill bytes and standalone markers", kolvtest::jpegWithStandaloneMarkers(jpeg)},
        {"jpeg: both", kolvtest::jpegWithStandaloneMarkers(kolvtest::jpegWithHiddenFrame(jpeg, 7, 3))},
        {"progressive jpeg", progressive},
        {"progressive jpeg with a hidden frame", kolvtest::jpegWithHiddenFrame(progressive, 16, 16)},
        {"tiff: size repeated smaller", kolvtest::tiffWithRepeatedSize(40, 30, 16, 16)},
        {"tiff: size repeated larger", kolvtest::tiffWithRepeatedSize(16, 16, 40, 30)},
        {"tiff: 4 bytes", QByteArray("II\x2A\x00", 4)},
        {"tiff: tags sharing one region", kolvtest::tiffSharedRegion(16, 64)},
        {"tiff: one tag of a region", kolvtest::tiffSharedRegion(9, 64)},
        {"tiff: 5 bytes", QByteArray("II\x2A\x00\x08", 5)},
        {"tiff: 7 bytes", QByteArray("MM\x00\x2A\x00\x00\x00", 7)},
        {"jpeg: cut inside the frame header", jpeg.left(jpeg.indexOf("\xFF\xC0") + 6)},
        {"pgm: '#' right after the width", QByteArray("P5\n7#6\n7 255\n") + QByteArray(49, 'x')},
        {"pgm: comments between the numbers", QByteArray("P5 #a\n7 #b\n6\n255\n") + QByteArray(42, 'x')},
        {"pfm: '#' after the width", QByteArray("Pf\n7# 6\n-1\n") + QByteArray(7 * 6 * 4, '\0')},
        {"pfm", QByteArray("Pf\n+7 6\n-1\n") + QByteArray(7 * 6 * 4, '\0')},
        {"bmp", encoded(".bmp", grey)},
        {"png", encoded(".png", grey)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // An exact copy, so a read past the end lands outside the allocation.
        const std::unique_ptr<unsigned char[]> exact(new unsigned char[size_t(c.bytes.size()) + 1]);
        std::memcpy(exact.get(), c.bytes.constData(), size_t(c.bytes.size()));
        const FW::ImageHeader h = FW::readImageHeader(exact.get(), size_t(c.bytes.size()));
        cv::Mat decoded;
        try {
            decoded = cv::imdecode(cv::Mat(1, c.bytes.size(), CV_8UC1, const_cast<char *>(c.bytes.constData())),
                                   cv::IMREAD_COLOR);
        } catch (const cv::Exception &) {
        }
        if (!h.format)
            continue;
        ASSERT_FALSE(decoded.empty()) << "the reader says " << h.width << "x" << h.height;
        EXPECT_EQ(decoded.cols, h.width);
        EXPECT_EQ(decoded.rows, h.height);
    }
    EXPECT_STREQ("JPEG", headerOf(kolvtest::jpegWithHiddenFrame(jpeg, 16, 16)).format);
    EXPECT_STREQ("TIFF", headerOf(kolvtest::tiffWithRepeatedSize(40, 30, 16, 16)).format);
    EXPECT_STREQ("TIFF", headerOf(kolvtest::tiffSharedRegion(9, 64)).format);
    EXPECT_EQ(6, headerOf(QByteArray("P5\n7#6\n7 255\n")).height);
    EXPECT_EQ(nullptr, headerOf(kolvtest::tiffSharedRegion(16, 64)).format);
}

// Every start of a scan counts, in the headers and between scans, whatever stands around it.
TEST(ImageHeader, ScansOfAJpegAreCounted)
{
    const QByteArray progressive = encoded(".jpg", cv::Mat(64, 64, CV_8UC3, cv::Scalar(1, 2, 3)),
                                           {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    const long long real = headerOf(progressive).scans;
    EXPECT_GE(real, 2);
    EXPECT_LE(real, 20);
    EXPECT_EQ(1, headerOf(encoded(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(9)))).scans);
    const FW::ImageHeader bomb = headerOf(kolvtest::jpegScanBomb(8192, 3000));
    EXPECT_STREQ("JPEG", bomb.format);
    EXPECT_EQ(8192, bomb.width);
    EXPECT_GT(bomb.scans, 3000);
    EXPECT_EQ(0, headerOf(encoded(".png", cv::Mat(8, 8, CV_8UC3))).scans);
}

// Only a JPEG's own EXIF segment is found, never one hidden behind a false marker or after a scan.
TEST(ImageHeader, TheExifSegmentOfAJpeg)
{
    const QByteArray jpeg = encoded(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(9)));
    const QByteArray exif = QByteArray("\xFF\xE1\x00\x0C" "Exif\0\0" "abcd", 14);
    const auto segmentOf = [](const QByteArray &b) {
        const FW::Segment s =
            FW::jpegExifSegment(reinterpret_cast<const unsigned char *>(b.constData()), size_t(b.size()));
        return b.mid(int(s.offset), int(s.length));
    };
    EXPECT_EQ(exif, segmentOf(jpeg.left(2) + exif + jpeg.mid(2)));
    EXPECT_EQ(exif, segmentOf(jpeg.left(2) + QByteArray("\xFF\x00\xFF\xFF", 4) + exif + jpeg.mid(2)));
    EXPECT_EQ(QByteArray(), segmentOf(jpeg));
    EXPECT_EQ(QByteArray(), segmentOf(jpeg.left(jpeg.size() - 2) + exif));     // after the scan
    EXPECT_EQ(QByteArray(), segmentOf(jpeg.left(2) + exif.left(10)));          // cut short
    EXPECT_EQ(QByteArray(), segmentOf(QByteArray("II\x2A\x00", 4) + exif)); // no JPEG
}

// The test bombs declare what they say; the JPEG one keeps its real scan behind the new header.
TEST(ImageHeader, BombsDeclareTheirSize)
{
    const QByteArray jpeg = kolvtest::jpegDeclaring(30000, 30000);
    const FW::ImageHeader h = FW::readImageHeader(reinterpret_cast<const unsigned char *>(jpeg.constData()),
                                                  size_t(jpeg.size()));
    EXPECT_STREQ("JPEG", h.format);
    EXPECT_EQ(30000, h.width);
    EXPECT_EQ(30000, h.height);
    const QByteArray png = kolvtest::greyPng(7, 5);
    const cv::Mat decoded = cv::imdecode(cv::Mat(1, png.size(), CV_8UC1, const_cast<char *>(png.constData())),
                                         cv::IMREAD_UNCHANGED);
    EXPECT_EQ(7, decoded.cols);
    EXPECT_EQ(5, decoded.rows);
    EXPECT_EQ(128, decoded.at<uchar>(4, 6));
}

} // namespace
