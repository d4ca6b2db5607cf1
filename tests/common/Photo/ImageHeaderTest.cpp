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

// Every accepted format the image library writes here reports the size the library itself
// decodes, and any cut of the header short of the size fields gives no size. The formats the
// library decodes besides them are named by nothing.
TEST(ImageHeader, SizesOfTheAcceptedFormatsAndNoneOfTheOthers)
{
    struct Case {
        const char *ext;
        const char *format; // null: not accepted
        int type;
    };
    const Case cases[] = {
        {".jpg", "JPEG", CV_8UC3},  {".png", "PNG", CV_8UC3},       {".bmp", "BMP", CV_8UC3},
        {".tiff", "TIFF", CV_8UC3}, {".webp", "WebP", CV_8UC3},     {".ppm", nullptr, CV_8UC3},
        {".pgm", nullptr, CV_8UC1}, {".pbm", nullptr, CV_8UC1},     {".pam", nullptr, CV_8UC3},
        {".pfm", nullptr, CV_32FC3}, {".ras", nullptr, CV_8UC3},    {".hdr", nullptr, CV_32FC3},
        {".exr", nullptr, CV_32FC3},
    };
    const cv::Size sizes[] = {{37, 23}, {1, 1}, {300, 17}};
    for (const Case &c : cases) {
        for (const cv::Size &s : sizes) {
            SCOPED_TRACE(std::string(c.ext) + " " + std::to_string(s.width) + "x" + std::to_string(s.height));
            std::vector<uchar> bytes;
            ASSERT_TRUE(cv::imencode(c.ext, cv::Mat(s, c.type, cv::Scalar::all(1)), bytes));
            const FW::ImageHeader h = headerOf(bytes, bytes.size());
            if (!c.format) {
                EXPECT_EQ(nullptr, h.format);
                continue;
            }
            ASSERT_NE(nullptr, h.format);
            EXPECT_STREQ(c.format, h.format);
            EXPECT_EQ(s.width, h.width);
            EXPECT_EQ(s.height, h.height);
            EXPECT_EQ("", FW::decodeRefusal(h));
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
    EXPECT_EQ(nullptr, headerOf(QByteArray("P5\n7#6\n7 255\n")).format);
    EXPECT_EQ(nullptr, headerOf(kolvtest::tiffSharedRegion(16, 64)).format);
}

// Bytes that start like an accepted format and that the image library hands to another decoder
// (its DICOM decoder finds "DICM" at byte 128 of anything no earlier decoder takes): nothing is
// named. WebP is named exactly where libwebp reads a bitstream from the first 32 bytes.
TEST(ImageHeader, FilesThatOnlyStartLikeAnAcceptedFormatAreNamedByNothing)
{
    const cv::Mat colour(23, 37, CV_8UC3, cv::Scalar(10, 20, 30));
    const QByteArray lossy = encoded(".webp", colour, {cv::IMWRITE_WEBP_QUALITY, 80});
    const struct {
        const char *what;
        QByteArray bytes;
        const char *format;
    } cases[] = {
        {"PNM preamble, DICM at 128", kolvtest::pnmWithDicomMarker(), nullptr},
        {"RIFF WebP of no room, DICM at 128", kolvtest::webpWithDicomMarker(), nullptr},
        {"PNM preamble, deflated DICOM", kolvtest::pnmWithDeflatedDicom(1 << 16), nullptr},
        {"lossy WebP cut to 31 bytes", lossy.left(31), nullptr},
        {"lossy WebP, frame signature broken", QByteArray(lossy).replace(23, 1, "\x9C"), nullptr},
        {"lossy WebP", lossy, "WebP"},
        {"lossless WebP", encoded(".webp", colour), "WebP"},
        {"WebP with alpha",
         encoded(".webp", cv::Mat(23, 37, CV_8UC4, cv::Scalar(1, 2, 3, 4)), {cv::IMWRITE_WEBP_QUALITY, 80}), "WebP"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const FW::ImageHeader h = headerOf(c.bytes);
        if (!c.format) {
            EXPECT_EQ(nullptr, h.format);
            continue;
        }
        EXPECT_STREQ(c.format, h.format);
        const cv::Mat decoded = cv::imdecode(cv::Mat(1, c.bytes.size(), CV_8UC1, const_cast<char *>(c.bytes.constData())),
                                             cv::IMREAD_COLOR);
        EXPECT_EQ(37, h.width);
        EXPECT_EQ(23, h.height);
        EXPECT_EQ(decoded.cols, h.width);
        EXPECT_EQ(decoded.rows, h.height);
    }
}

// What a decoder spends beside the pixels it declares: TIFF strips and tiles, the metadata a JPEG or
// PNG decoder keeps, PNG image data past the rows. Beyond the caps the file is refused before
// decoding; what passes decodes as before.
TEST(ImageHeader, WhatTheDecoderSpendsBesideThePixelsIsBounded)
{
    // TIFFs: width, height, samples, bits, compression, rows per strip, tile width and length, more tags.
    using kolvtest::tiffOf;
    const QByteArray png = kolvtest::greyPng(8, 8);
    const QByteArray jpeg = encoded(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(1, 2, 3)));
    const struct {
        const char *what;
        QByteArray bytes;
        const char *refusal; // empty: decoded
    } cases[] = {
        {"1 x 1 TIFF, one 8192 x 8192 tile", tiffOf({1, 1, 1, 8, 8, 0, 8192, 8192, {}}),
         "TIFF strip or tile (8192x8192) larger than its image (1x1)"},
        {"1 x 1 TIFF, one 1024 x 1024 tile", tiffOf({1, 1, 1, 8, 8, 0, 1024, 1024, {}}), ""},
        {"100 x 100 TIFF, 256 x 256 tiles", tiffOf({100, 100, 3, 8, 8, 0, 256, 256, {}}), ""},
        {"TIFF of 65535 rows per strip, 10 rows", tiffOf({300, 10, 1, 8, 8, 65535, 0, 0, {}}), ""},
        {"RGBA TIFF of 16 bits, 7 rows per strip", tiffOf({40, 30, 4, 16, 8, 7, 0, 0, {}}), ""},
        {"8192 x 8192 RGBA TIFF of 16 bits in one strip", tiffOf({8192, 8192, 4, 16, 8, 0, 0, 0, {}}),
         "TIFF strip or tile of 805306368 bytes over 536870912"},
        {"TIFF of 300000 strips", tiffOf({1, 300000, 1, 8, 8, 1, 0, 0, {}}),
         "TIFF of 300000 strips or tiles over 262144"},
        {"JBIG TIFF", tiffOf({16, 16, 1, 1, 34661, 0, 0, 0, {}}), "TIFF compression 34661"},
        {"TIFF with an image depth", tiffOf({16, 16, 1, 8, 8, 0, 0, 0, {{32997, 3, 2}}}), "unknown image format"},
        {"TIFF with a tile width alone", tiffOf({16, 16, 1, 8, 8, 0, 0, 0, {{322, 3, 16}}}), "unknown image format"},
        {"PNG data 1 MiB past its rows", kolvtest::pngWithDataPastItsRows(8, 8, 1 << 20), ""},
        {"PNG data 1 MiB and 1 byte past its rows", kolvtest::pngWithDataPastItsRows(8, 8, (1 << 20) + 1),
         "PNG image data past its 8x8 pixels"},
        {"interlaced RGBA PNG of 16 bits", kolvtest::interlacedPng(800, 600, 16, 6), ""},
        {"interlaced grey PNG of 1 bit", kolvtest::interlacedPng(1001, 999, 1, 0), ""},
        {"interlaced PNG of a 4-bit palette", kolvtest::interlacedPng(37, 23, 4, 3), ""},
        {"PNG with 3 small zTXt", kolvtest::pngWithTextChunks(png, 3, 1000), ""},
        {"PNG with 9 zTXt of 7.9 MB", kolvtest::pngWithTextChunks(png, 9, 7900000),
         "PNG of more than 67108864 bytes of metadata"},
        {"PNG ending inside a chunk of 2 GB", kolvtest::pngEndingInsideAChunk(png, 0x7E000000), "unknown image format"},
        {"JPEG with 65 MiB of APP1", kolvtest::jpegWithApp1Segments(jpeg, 65 << 20),
         "JPEG of more than 67108864 bytes of metadata"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.isEmpty());
        const std::string refusal = FW::decodeRefusal(headerOf(c.bytes));
        if (*c.refusal) {
            EXPECT_EQ(0u, refusal.find(c.refusal)) << refusal;
            continue;
        }
        EXPECT_EQ("", refusal);
        const FW::ImageHeader h = headerOf(c.bytes);
        const cv::Mat decoded = cv::imdecode(cv::Mat(1, c.bytes.size(), CV_8UC1, const_cast<char *>(c.bytes.constData())),
                                             cv::IMREAD_COLOR);
        EXPECT_EQ(decoded.cols, h.width);
        EXPECT_EQ(decoded.rows, h.height);
    }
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
