#include "common/Photo/ImageHeader.h"

#include <cstdint>
#include <cstring>

namespace FW {

namespace {

using Bytes = const unsigned char *;

uint32_t be16(Bytes p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t le16(Bytes p) { return uint32_t(p[1]) << 8 | p[0]; }
uint32_t be32(Bytes p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le32(Bytes p) { return le16(p + 2) << 16 | le16(p); }
uint32_t le24(Bytes p) { return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]; }

bool startsWith(Bytes d, std::size_t n, const char *magic, std::size_t m)
{
    return n >= m && std::memcmp(d, magic, m) == 0;
}

ImageHeader found(const char *format, long long w, long long h)
{
    ImageHeader r;
    if (w > 0 && h > 0) {
        r.format = format;
        r.width = w;
        r.height = h;
    }
    return r;
}

// Walks a JPEG's markers the way libjpeg finds them, in the headers and in the scan data alike:
// stray bytes and FF fill are skipped, FF 00 is data, and a few markers have no segment. visit(marker,
// at, length) gets each marker with its segment d[at, at + length) (length field included, 0 for
// markers without one) and returns false to stop. The walk ends at the end of the image.
template <class Visit>
void walkJpeg(Bytes d, std::size_t n, Visit visit)
{
    std::size_t i = 2;
    for (;;) {
        while (i < n && d[i] != 0xFF)
            ++i;
        while (i < n && d[i] == 0xFF)
            ++i;
        if (i >= n)
            return;
        const unsigned m = d[i++];
        if (m == 0x00)
            continue; // a stuffed data byte, not a marker
        if (m == 0x01 || (m >= 0xD0 && m <= 0xD9)) {
            if (!visit(m, i, std::size_t(0)) || m == 0xD9)
                return;
            continue;
        }
        if (n - i < 2)
            return;
        const std::size_t len = be16(d + i);
        if (!visit(m, i, len))
            return;
        i += len < 2 ? 2 : len; // libjpeg goes on right after a length below 2
    }
}

bool isFrameHeader(unsigned m)
{
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// The first frame header outside any segment (a scan before it means no size), and the number of
// scans, which the decoder works one after the other.
ImageHeader jpeg(Bytes d, std::size_t n)
{
    long long w = 0, h = 0, scans = 0;
    bool bad = false;
    walkJpeg(d, n, [&](unsigned m, std::size_t at, std::size_t len) {
        if (m == 0xDA) {
            bad = bad || w == 0;
            ++scans;
        } else if (isFrameHeader(m) && w == 0 && !bad) {
            if (len < 8 || n - at < 7)
                bad = true;
            else if ((w = be16(d + at + 5)) == 0 || (h = be16(d + at + 3)) == 0)
                bad = true;
        }
        return !bad;
    });
    ImageHeader r = bad ? ImageHeader() : found("JPEG", w, h);
    if (r.format)
        r.scans = scans;
    return r;
}

ImageHeader png(Bytes d, std::size_t n)
{
    if (n < 24 || std::memcmp(d + 12, "IHDR", 4) != 0)
        return ImageHeader();
    return found("PNG", be32(d + 16), be32(d + 20));
}

ImageHeader bmp(Bytes d, std::size_t n)
{
    if (n < 26)
        return ImageHeader();
    const uint32_t header = le32(d + 14);
    if (header == 12)
        return found("BMP", le16(d + 18), le16(d + 20));
    const int32_t h = static_cast<int32_t>(le32(d + 22)); // negative: rows stored top-down
    return found("BMP", static_cast<int32_t>(le32(d + 18)), h < 0 ? -static_cast<long long>(h) : h);
}

ImageHeader webp(Bytes d, std::size_t n)
{
    if (n < 30 || std::memcmp(d + 8, "WEBP", 4) != 0)
        return ImageHeader();
    if (std::memcmp(d + 12, "VP8 ", 4) == 0) {
        if (d[23] != 0x9D || d[24] != 0x01 || d[25] != 0x2A)
            return ImageHeader();
        return found("WebP", le16(d + 26) & 0x3FFF, le16(d + 28) & 0x3FFF);
    }
    if (std::memcmp(d + 12, "VP8L", 4) == 0) {
        if (d[20] != 0x2F)
            return ImageHeader();
        const uint32_t bits = le32(d + 21);
        return found("WebP", (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1);
    }
    if (std::memcmp(d + 12, "VP8X", 4) == 0)
        return found("WebP", le24(d + 24) + 1LL, le24(d + 27) + 1LL);
    return ImageHeader();
}

// Bytes of one value of a TIFF field type; 0 for types the decoder ignores.
std::size_t tiffTypeBytes(uint32_t type)
{
    static const unsigned char bytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < sizeof bytes ? bytes[type] : 0;
}

// The first directory's first ImageWidth and ImageLength, as the decoder reads the first page. A
// directory whose values outside it add up to more than the file holds (tags sharing one region,
// which the decoder reads once for each) gives no size.
ImageHeader tiff(Bytes d, std::size_t n)
{
    if (n < 8)
        return ImageHeader();
    const bool little = d[0] == 'I';
    const auto u16 = [&](std::size_t at) { return little ? le16(d + at) : be16(d + at); };
    const auto u32 = [&](std::size_t at) { return little ? le32(d + at) : be32(d + at); };
    const std::size_t ifd = u32(4);
    if (ifd < 8 || ifd > n || n - ifd < 2)
        return ImageHeader();
    const std::size_t count = u16(ifd);
    long long w = -1, h = -1;
    unsigned long long valueBytes = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = ifd + 2 + 12 * k;
        if (at > n || n - at < 12)
            return ImageHeader();
        const uint32_t tag = u16(at);
        const uint32_t type = u16(at + 2);
        const unsigned long long bytes = (unsigned long long)u32(at + 4) * tiffTypeBytes(type);
        if (bytes > 4 && (valueBytes += bytes) > n)
            return ImageHeader();
        if (tag != 256 && tag != 257)
            continue;
        long long v = 0;
        if (type == 3)
            v = u16(at + 8);
        else if (type == 4)
            v = u32(at + 8);
        else
            return ImageHeader();
        long long &size = tag == 256 ? w : h;
        if (size < 0)
            size = v; // a repeated tag changes nothing: the decoder keeps the first
    }
    return found("TIFF", w, h);
}

bool isSpace(unsigned char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool isDigit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// "P1".."P6": magic, then width and height as decimal text between white space and comments, as
// the decoder reads them: the byte after a number ends it and is taken with it, even a '#'.
ImageHeader pnm(Bytes d, std::size_t n)
{
    std::size_t i = 2;
    long long v[2] = {0, 0};
    for (long long &out : v) {
        while (i < n && !isDigit(d[i])) {
            if (d[i] == '#') {
                while (i < n && d[i] != '\n' && d[i] != '\r')
                    ++i;
                ++i;
            } else if (isSpace(d[i])) {
                ++i;
            } else {
                return ImageHeader();
            }
        }
        if (i >= n)
            return ImageHeader();
        for (; i < n && isDigit(d[i]); ++i) {
            out = out * 10 + (d[i] - '0');
            if (out > 0x7FFFFFFF)
                return ImageHeader();
        }
        if (i >= n)
            return ImageHeader(); // the number may go on past what was read
        ++i;
    }
    return found("PNM", v[0], v[1]);
}

// "PF", "Pf": magic and a line break, then width and height as the decoder reads them: the text up
// to the next white space (at most 2048 bytes) read as a decimal number with an optional sign.
ImageHeader pfm(Bytes d, std::size_t n)
{
    if (n < 3 || d[2] != '\n')
        return ImageHeader();
    std::size_t i = 3;
    long long v[2] = {0, 0};
    for (long long &out : v) {
        const std::size_t start = i;
        while (i < n && !isSpace(d[i]))
            ++i;
        if (i >= n || i - start >= 2048)
            return ImageHeader();
        std::size_t k = start;
        if (k < i && d[k] == '+')
            ++k;
        for (; k < i && isDigit(d[k]); ++k) {
            out = out * 10 + (d[k] - '0');
            if (out > 0x7FFFFFFF)
                return ImageHeader();
        }
        ++i;
    }
    return found("PNM", v[0], v[1]);
}

ImageHeader sunRaster(Bytes d, std::size_t n)
{
    if (n < 12)
        return ImageHeader();
    return found("SunRaster", static_cast<int32_t>(be32(d + 4)), static_cast<int32_t>(be32(d + 8)));
}

} // namespace

Segment jpegExifSegment(const unsigned char *d, std::size_t n)
{
    Segment r;
    if (!d || !startsWith(d, n, "\xFF\xD8\xFF", 3))
        return r;
    walkJpeg(d, n, [&](unsigned m, std::size_t at, std::size_t len) {
        if (m == 0xE1 && len >= 8 && n - at >= len && std::memcmp(d + at + 2, "Exif\0\0", 6) == 0) {
            r.offset = at - 2;
            r.length = len + 2;
        }
        return m != 0xDA && r.length == 0;
    });
    return r;
}

ImageHeader readImageHeader(const unsigned char *d, std::size_t n)
{
    if (!d)
        return ImageHeader();
    if (startsWith(d, n, "\xFF\xD8\xFF", 3))
        return jpeg(d, n);
    if (startsWith(d, n, "\x89PNG\r\n\x1A\n", 8))
        return png(d, n);
    if (startsWith(d, n, "BM", 2))
        return bmp(d, n);
    if (startsWith(d, n, "RIFF", 4))
        return webp(d, n);
    if (startsWith(d, n, "II\x2A\x00", 4) || startsWith(d, n, "MM\x00\x2A", 4))
        return tiff(d, n);
    if (n >= 3 && d[0] == 'P' && d[1] >= '1' && d[1] <= '6')
        return pnm(d, n);
    if (n >= 3 && d[0] == 'P' && (d[1] == 'F' || d[1] == 'f'))
        return pfm(d, n);
    if (startsWith(d, n, "\x59\xA6\x6A\x95", 4))
        return sunRaster(d, n);
    return ImageHeader();
}

} // namespace FW
