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

// Shapes whose decoding costs far beyond their declared pixels although each part looks in bounds:
// tiles taller than their image (each inflated whole for a 16-pixel column of it), arithmetic-coded
// scans (each decodes every block of its components, data or none), a JPEG-compressed strip whose
// JPEG has more than one scan (the decoder keeps the coefficients of the whole strip), and a
// run-length BMP (decoded with its rows shifted). Their honest neighbours pass, and those small
// enough decode to the size read.
TEST(ImageHeader, ShapesCostlierThanTheirPixelsAreRefused)
{
    using kolvtest::jpegOfEmptyScans;
    using kolvtest::tiffOf;
    const cv::Mat picture = [] {
        cv::Mat m(60, 80, CV_8UC3);
        cv::randu(m, cv::Scalar::all(0), cv::Scalar::all(256));
        return m;
    }();
    const QByteArray cmykScan = jpegOfEmptyScans(0xC2, 8192, 8192, 4, 1);
    const struct {
        const char *what;
        QByteArray bytes;
        const char *refusal; // empty: decoded
    } cases[] = {
        {"16384 x 4096 TIFF in tiles of 16 x 4194304", kolvtest::tiffOfTallTiles(16384, 4096),
         "TIFF strip or tile (16x4194304) larger than its image (16384x4096)"},
        {"16384 x 4096 TIFF in tiles of 16 x 65536", tiffOf({16384, 4096, 1, 8, 8, 0, 16, 65536, {}}),
         "TIFF strip or tile (16x65536) larger than its image (16384x4096)"},
        {"16 x 65536 TIFF in tiles of 4096 x 16", tiffOf({16, 65536, 1, 8, 8, 0, 4096, 16, {}}),
         "TIFF strip or tile (4096x16) larger than its image (16x65536)"},
        {"1000 x 700 TIFF in tiles of 256 x 256", tiffOf({1000, 700, 3, 8, 8, 0, 256, 256, {}}), ""},
        {"300 x 200 TIFF in tiles of 512 x 512", tiffOf({300, 200, 1, 8, 8, 0, 512, 512, {}}), ""},
        {"800 x 1200 TIFF in tiles of 1024 x 1024", tiffOf({800, 1200, 3, 8, 8, 0, 1024, 1024, {}}), ""},
        {"8192 x 8192 CMYK JPEG, arithmetic-coded, 256 DC scans", jpegOfEmptyScans(0xCA, 8192, 8192, 4, 256),
         "JPEG of 1073741824 arithmetic-coded blocks in its scans over 50331648"},
        {"2048 x 2048 CMYK JPEG, arithmetic-coded, 256 DC scans", jpegOfEmptyScans(0xCA, 2048, 2048, 4, 256),
         "JPEG of 67108864 arithmetic-coded blocks in its scans over 50331648"},
        {"8192 x 8192 grey JPEG, arithmetic-coded, 49 sequential scans", jpegOfEmptyScans(0xC9, 8192, 8192, 1, 49),
         "JPEG of 51380224 arithmetic-coded blocks in its scans over 50331648"},
        {"1024 x 1024 CMYK JPEG, arithmetic-coded, 256 DC scans", jpegOfEmptyScans(0xCA, 1024, 1024, 4, 256), ""},
        {"640 x 480 RGB JPEG, arithmetic-coded, scans of a progressive photo",
         jpegOfEmptyScans(0xCA, 640, 480, 3, 2, 8), ""},
        {"640 x 480 RGB JPEG, arithmetic-coded, one scan", jpegOfEmptyScans(0xC9, 640, 480, 3, 1), ""},
        {"8192 x 8192 CMYK TIFF, one strip of a progressive JPEG", kolvtest::tiffWithJpegStrip(cmykScan, 8192, 8192, 4),
         "TIFF strip or tile of 536870912 bytes and 536870912 bytes of JPEG coefficients over 536870912"},
        {"8192 x 8192 RGB TIFF, one strip of a progressive JPEG",
         kolvtest::tiffWithJpegStrip(jpegOfEmptyScans(0xCA, 8192, 8192, 3, 1), 8192, 8192, 3),
         "TIFF strip or tile of 469762048 bytes and 402653184 bytes of JPEG coefficients over 536870912"},
        {"8192 x 8192 RGB TIFF, one strip not starting a JPEG",
         kolvtest::tiffWithJpegStrip(QByteArray(64, '\x01') + cmykScan, 8192, 8192, 3),
         "TIFF strip or tile of 469762048 bytes and "},
        {"4096 x 4096 CMYK TIFF, one strip of an arithmetic-coded JPEG of 256 scans",
         kolvtest::tiffWithJpegStrip(jpegOfEmptyScans(0xCA, 4096, 4096, 4, 256), 4096, 4096, 4),
         "JPEG of 268435456 arithmetic-coded blocks in its scans over 50331648"},
        {"8192 x 8192 grey TIFF, 16 strips sharing an arithmetic-coded JPEG of 256 scans",
         kolvtest::tiffWithJpegStrip(jpegOfEmptyScans(0xCA, 8192, 512, 1, 256), 8192, 8192, 1, 512),
         "JPEG of 268435456 arithmetic-coded blocks in its scans over 50331648"},
        {"80 x 60 grey TIFF, one strip of a JPEG of 257 scans",
         kolvtest::tiffWithJpegStrip(jpegOfEmptyScans(0xC2, 80, 60, 1, 257), 80, 60, 1), "JPEG of 257 scans over 256"},
        {"80 x 60 RGB TIFF, one strip of a progressive JPEG",
         kolvtest::tiffWithJpegStrip(jpegOfEmptyScans(0xC2, 80, 60, 3, 1), 80, 60, 3), ""},
        {"80 x 60 grey TIFF, one strip of a JPEG",
         kolvtest::tiffWithJpegStrip(encoded(".jpg", cv::Mat(60, 80, CV_8UC1, cv::Scalar(70))), 80, 60, 1), ""},
        {"RLE8 BMP", kolvtest::bmpRunLength(picture, 8), "BMP compression 1"},
        {"RLE4 BMP", kolvtest::bmpRunLength(picture, 4), "BMP compression 2"},
        {"8-bit BMP", encoded(".bmp", cv::Mat(60, 80, CV_8UC1, cv::Scalar(9))), ""},
        {"32-bit BMP", encoded(".bmp", cv::Mat(60, 80, CV_8UC4, cv::Scalar(1, 2, 3, 4))), ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.isEmpty());
        const FW::ImageHeader h = headerOf(c.bytes);
        const std::string refusal = FW::decodeRefusal(h);
        if (*c.refusal) {
            EXPECT_EQ(0u, refusal.find(c.refusal)) << refusal;
            continue;
        }
        EXPECT_EQ("", refusal);
        const cv::Mat decoded = cv::imdecode(cv::Mat(1, c.bytes.size(), CV_8UC1, const_cast<char *>(c.bytes.constData())),
                                             cv::IMREAD_COLOR);
        EXPECT_EQ(decoded.cols, h.width);
        EXPECT_EQ(decoded.rows, h.height);
    }
    // The same scans Huffman-coded cost a pass over the blocks the data names: counted as scans only.
    EXPECT_EQ("", FW::decodeRefusal(headerOf(jpegOfEmptyScans(0xC2, 8192, 8192, 4, 256))));
    // A baseline JPEG in the strip needs no coefficients of the whole strip.
    EXPECT_EQ(0, headerOf(kolvtest::tiffWithJpegStrip(jpegOfEmptyScans(0xC0, 8192, 8192, 3, 1), 8192, 8192, 3))
                     .coefficientBytes);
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
