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

// The first frame header, walking the markers the way libjpeg does (fill bytes and stray data
// between segments are skipped); a scan before any frame header means no size.
ImageHeader jpeg(Bytes d, std::size_t n)
{
    std::size_t i = 2;
    while (i < n) {
        while (i < n && d[i] != 0xFF)
            ++i;
        while (i < n && d[i] == 0xFF)
            ++i;
        if (i >= n)
            break;
        const unsigned m = d[i++];
        if (m == 0x01 || m == 0xD8 || (m >= 0xD0 && m <= 0xD7))
            continue; // markers without a segment
        if (m == 0xD9 || m == 0xDA || i + 2 > n)
            break;
        const std::size_t len = be16(d + i);
        if (len < 2)
            break;
        const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
        if (sof) {
            if (len < 7 || i + 7 > n)
                break;
            return found("JPEG", be16(d + i + 5), be16(d + i + 3));
        }
        i += len;
    }
    return ImageHeader();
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

// The first directory's ImageWidth and ImageLength, as the decoder reads the first page.
ImageHeader tiff(Bytes d, std::size_t n)
{
    const bool little = d[0] == 'I';
    const auto u16 = [&](std::size_t at) { return little ? le16(d + at) : be16(d + at); };
    const auto u32 = [&](std::size_t at) { return little ? le32(d + at) : be32(d + at); };
    const std::size_t ifd = u32(4);
    if (ifd < 8 || ifd > n || n - ifd < 2)
        return ImageHeader();
    const std::size_t count = u16(ifd);
    long long w = 0, h = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t at = ifd + 2 + 12 * k;
        if (at > n || n - at < 12)
            return ImageHeader();
        const uint32_t tag = u16(at);
        const uint32_t type = u16(at + 2);
        if (tag != 256 && tag != 257)
            continue;
        long long v = 0;
        if (type == 3)
            v = u16(at + 8);
        else if (type == 4)
            v = u32(at + 8);
        else
            return ImageHeader();
        (tag == 256 ? w : h) = v;
    }
    return found("TIFF", w, h);
}

// "P1".."P6", "PF", "Pf": magic, then width and height as decimal text between white space and
// comments.
ImageHeader pnm(Bytes d, std::size_t n)
{
    std::size_t i = 2;
    long long v[2] = {0, 0};
    for (long long &out : v) {
        for (;;) {
            while (i < n && (d[i] == ' ' || d[i] == '\t' || d[i] == '\r' || d[i] == '\n' || d[i] == '\v' || d[i] == '\f'))
                ++i;
            if (i < n && d[i] == '#') {
                while (i < n && d[i] != '\n' && d[i] != '\r')
                    ++i;
                continue;
            }
            break;
        }
        if (i >= n || d[i] < '0' || d[i] > '9')
            return ImageHeader();
        for (; i < n && d[i] >= '0' && d[i] <= '9'; ++i) {
            out = out * 10 + (d[i] - '0');
            if (out > (1LL << 40))
                return ImageHeader();
        }
        if (i >= n)
            return ImageHeader(); // the number may go on past what was read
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
    if (n >= 3 && d[0] == 'P' && ((d[1] >= '1' && d[1] <= '6') || d[1] == 'F' || d[1] == 'f'))
        return pnm(d, n);
    if (startsWith(d, n, "\x59\xA6\x6A\x95", 4))
        return sunRaster(d, n);
    return ImageHeader();
}

} // namespace FW
