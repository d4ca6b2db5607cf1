// The declared size of encoded images, read from the header alone.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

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
