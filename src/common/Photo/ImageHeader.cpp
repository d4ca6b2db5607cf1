#include "common/Photo/ImageHeader.h"

#include <webp/decode.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

namespace FW {

namespace {

using Bytes = const unsigned char *;

uint32_t be16(Bytes p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t le16(Bytes p) { return uint32_t(p[1]) << 8 | p[0]; }
uint32_t be32(Bytes p) { return be16(p) << 16 | be16(p + 2); }
uint32_t le32(Bytes p) { return le16(p + 2) << 16 | le16(p); }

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

long long mulSat(long long a, long long b)
{
    return a > 0 && b > LLONG_MAX / a ? LLONG_MAX : a * b;
}

// A frame header's components as the decoder lays out their blocks: whole MCUs of hMax x vMax
// blocks, of which a component takes h x v.
struct JpegFrame
{
    unsigned marker = 0;
    long long width = 0;
    long long height = 0;
    int components = 0;
    unsigned char id[256] = {};
    unsigned char h[256] = {};
    unsigned char v[256] = {};
    int hMax = 1;
    int vMax = 1;

    bool arithmetic() const { return marker > 0xC8; }
    bool progressive() const { return (marker & 3) == 2; }
    long long blocksOf(int k) const
    {
        return mulSat(mulSat((width + 8 * hMax - 1) / (8 * hMax), h[k]), (height + 8 * vMax - 1) / (8 * vMax) * v[k]);
    }
    int find(unsigned componentId) const
    {
        for (int k = 0; k < components; ++k) {
            if (id[k] == componentId)
                return k;
        }
        return -1;
    }
};

// The frame header whose segment is d[at, at + len); the decoder refuses sampling factors outside
// 1 to 4, so they count as at most 4.
JpegFrame readFrame(Bytes d, std::size_t n, unsigned marker, std::size_t at, std::size_t len)
{
    JpegFrame f;
    f.marker = marker;
    f.height = be16(d + at + 3);
    f.width = be16(d + at + 5);
    const std::size_t end = std::min(n, at + len);
    f.components = end > at + 7 ? d[at + 7] : 0;
    for (int k = 0; k < f.components; ++k) {
        const std::size_t c = at + 8 + 3 * std::size_t(k);
        if (c + 2 > end) {
            f.components = k;
            break;
        }
        f.id[k] = d[c];
        f.h[k] = std::max(1, std::min(4, d[c + 1] >> 4));
        f.v[k] = std::max(1, std::min(4, d[c + 1] & 15));
        f.hMax = std::max<int>(f.hMax, f.h[k]);
        f.vMax = std::max<int>(f.vMax, f.v[k]);
    }
    return f;
}

// The blocks of the components the scan header d[at, at + len) names; a component named twice
// counts twice, as the decoder decodes it twice.
long long scanBlocks(const JpegFrame &f, Bytes d, std::size_t n, std::size_t at, std::size_t len)
{
    const std::size_t end = std::min(n, at + len);
    if (end <= at + 2)
        return 0;
    long long blocks = 0;
    for (std::size_t c = at + 3, k = 0; k < d[at + 2] && c < end; ++k, c += 2) {
        const int i = f.find(d[c]);
        if (i >= 0)
            blocks = std::min(LLONG_MAX - f.blocksOf(i), blocks) + f.blocksOf(i);
    }
    return blocks;
}

// The first frame header outside any segment (a scan before it means no size), the number of
// scans, which the decoder works one after the other, the blocks they cover, and the APP1
// segments the decoder keeps while it reads the headers up to the first scan.
ImageHeader jpeg(Bytes d, std::size_t n)
{
    JpegFrame frame;
    long long w = 0, h = 0, scans = 0, kept = 0, blocks = 0;
    bool bad = false;
    walkJpeg(d, n, [&](unsigned m, std::size_t at, std::size_t len) {
        if (m == 0xDA) {
            bad = bad || w == 0;
            ++scans;
            if (!bad)
                blocks = std::min(LLONG_MAX / 2, blocks + scanBlocks(frame, d, n, at, len));
        } else if (m == 0xE1 && scans == 0) {
            kept += (long long)len;
        } else if (isFrameHeader(m) && w == 0 && !bad) {
            if (len < 8 || n - at < 7)
                bad = true;
            else if ((w = be16(d + at + 5)) == 0 || (h = be16(d + at + 3)) == 0)
                bad = true;
            else
                frame = readFrame(d, n, m, at, len);
        }
        return !bad;
    });
    ImageHeader r = bad ? ImageHeader() : found("JPEG", w, h);
    if (r.format) {
        r.scans = scans;
        r.keptBytes = kept;
        r.arithmetic = frame.arithmetic();
        r.scanBlocks = blocks;
    }
    return r;
}

// What the JPEG decoder spends on one stream beside its pixels: the coefficients of the whole
// frame where it has more than one scan (progressive, or a first scan not naming every component),
// and its scans.
struct JpegCost
{
    long long coefficientBytes = 0;
    long long scans = 0;
    bool arithmetic = false;
    long long scanBlocks = 0;
};

// The stream d[0, n), as the decoder of a JPEG-compressed TIFF reads one strip or tile (it sees
// only the piece's bytes). Without a frame header before its first scan the decoder fails; it is
// still counted with worst coefficients.
JpegCost jpegStreamCost(Bytes d, std::size_t n, long long worst)
{
    JpegCost c;
    c.coefficientBytes = worst;
    if (n < 4 || d[0] != 0xFF || d[1] != 0xD8)
        return c;
    JpegFrame frame;
    int firstScan = -1;
    walkJpeg(d, n, [&](unsigned m, std::size_t at, std::size_t len) {
        if (m == 0xDA) {
            if (frame.marker == 0)
                return false;
            if (firstScan < 0)
                firstScan = n - at > 2 ? d[at + 2] : 0;
            ++c.scans;
            c.scanBlocks = std::min(LLONG_MAX / 2, c.scanBlocks + scanBlocks(frame, d, n, at, len));
        } else if (isFrameHeader(m) && frame.marker == 0 && len >= 8 && n - at >= 7) {
            frame = readFrame(d, n, m, at, len);
        }
        return true;
    });
    if (firstScan < 0)
        return c;
    c.arithmetic = frame.arithmetic();
    c.coefficientBytes = 0;
    if (!frame.progressive() && firstScan >= frame.components)
        return c;
    for (int k = 0; k < frame.components; ++k)
        c.coefficientBytes = std::min(LLONG_MAX / 2, c.coefficientBytes + mulSat(frame.blocksOf(k), 128));
    return c;
}

// Inflates zlib streams fed in parts, counting what comes out and keeping none of it.
class InflateCounter
{
public:
    InflateCounter() : ok(inflateInit(&z) == Z_OK), ready(ok) {}
    ~InflateCounter()
    {
        if (ready)
            inflateEnd(&z);
    }
    InflateCounter(const InflateCounter &) = delete;
    InflateCounter &operator=(const InflateCounter &) = delete;

    // Starts the next stream.
    void restart()
    {
        ok = ready && inflateReset(&z) == Z_OK;
        out = 0;
    }

    // Feeds n bytes; false once the stream has ended, failed, or given more than limit bytes.
    bool feed(Bytes d, std::size_t n, long long limit)
    {
        z.next_in = const_cast<Bytef *>(d);
        z.avail_in = uInt(n);
        z.avail_out = 1; // not yet run on these bytes
        while (ok && out <= limit && (z.avail_in > 0 || z.avail_out == 0)) {
            z.next_out = scratch.data();
            z.avail_out = uInt(scratch.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            out += (long long)(scratch.size() - z.avail_out);
            if (rc == Z_BUF_ERROR)
                break; // wants the next part
            if (rc != Z_OK)
                ok = false; // the end, or data the decoder fails on as well
        }
        return ok && out <= limit;
    }

    long long out = 0;

private:
    z_stream z{};
    bool ok;
    const bool ready;
    std::vector<Bytef> scratch = std::vector<Bytef>(1 << 16);
};

// What libpng's rows take from the inflated image data: a filter byte and the packed samples of
// each row, over the seven passes of an interlaced image. 0 for a header libpng refuses.
long long pngRowBytes(long long w, long long h, unsigned depth, unsigned colour, unsigned interlace)
{
    int channels = 0;
    bool depthOk = depth == 8 || depth == 16;
    switch (colour) {
    case 0: channels = 1; depthOk = depthOk || depth == 1 || depth == 2 || depth == 4; break;
    case 2: channels = 3; break;
    case 3: channels = 1; depthOk = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 4: channels = 2; break;
    case 6: channels = 4; break;
    default: return 0;
    }
    if (!depthOk || interlace > 1)
        return 0;
    const auto rows = [&](long long cols, long long lines) {
        return cols > 0 && lines > 0 ? mulSat(lines, 1 + (cols * channels * depth + 7) / 8) : 0;
    };
    if (interlace == 0)
        return rows(w, h);
    static const int pass[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                   {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    long long all = 0;
    for (const auto &p : pass) {
        const long long bytes = rows((w - p[0] + p[2] - 1) / p[2], (h - p[1] + p[3] - 1) / p[3]);
        all = bytes > LLONG_MAX - all ? LLONG_MAX : all + bytes;
    }
    return all;
}

// The metadata chunks libpng reads whole into memory and keeps; it passes over chunks it does not know.
bool pngKeeps(Bytes type)
{
    static const char kept[][5] = {"tEXt", "zTXt", "iTXt", "iCCP", "sPLT", "eXIf", "pCAL", "sCAL"};
    for (const char *k : kept) {
        if (std::memcmp(type, k, 4) == 0)
            return true;
    }
    return false;
}

// The size, then the chunks as libpng reads them up to IEND. The decoder keeps the metadata chunks,
// text inflated, and inflates the image data to its end, also past the rows.
ImageHeader png(Bytes d, std::size_t n)
{
    if (n < 29 || std::memcmp(d + 12, "IHDR", 4) != 0)
        return ImageHeader();
    ImageHeader r = found("PNG", be32(d + 16), be32(d + 20));
    const long long rowBytes = r.format ? pngRowBytes(r.width, r.height, d[24], d[25], d[28]) : 0;
    if (rowBytes == 0)
        return ImageHeader();
    // Above the pixel cap the image is refused anyway: its data is not inflated here.
    const bool checkData = r.width <= kMaxDecodePixels / r.height;
    const long long dataLimit = checkData ? rowBytes + (1 << 20) : 0;
    InflateCounter data, inflated;
    bool inData = false, dataEnded = false;
    for (std::size_t at = 8; n - at >= 8;) {
        const std::size_t len = be32(d + at);
        Bytes type = d + at + 4, body = d + at + 8;
        // The decoder takes in a whole chunk (a metadata chunk into memory of the length declared)
        // before it finds the file ending inside it.
        if (len > n - at - 8 || n - at - 8 - len < 4)
            return ImageHeader();
        if (std::memcmp(type, "IEND", 4) == 0)
            break;
        const bool idat = std::memcmp(type, "IDAT", 4) == 0;
        if (idat && checkData && !dataEnded) {
            inData = true;
            if (!data.feed(body, len, dataLimit)) {
                dataEnded = true;
                r.excessData = data.out > dataLimit;
            }
        } else if (!idat && inData) {
            dataEnded = true;
        }
        if (pngKeeps(type) && r.keptBytes <= kMaxKeptBytes) {
            r.keptBytes += (long long)len;
            // zTXt: keyword, 0, method, text; iTXt: keyword, 0, compressed, method, language, 0,
            // translated keyword, 0, text. Compressed text is kept inflated.
            const bool ztxt = std::memcmp(type, "zTXt", 4) == 0;
            const bool itxt = std::memcmp(type, "iTXt", 4) == 0;
            std::size_t text = 0;
            while ((ztxt || itxt) && text < len && body[text] != 0)
                ++text;
            bool compressed = ztxt;
            text += 2;
            if (itxt && text < len) {
                compressed = body[text - 1] != 0;
                ++text;
                for (int skip = 0; skip < 2 && text <= len; ++skip) {
                    while (text < len && body[text] != 0)
                        ++text;
                    ++text;
                }
            }
            if (compressed && text < len) {
                inflated.restart();
                inflated.feed(body + text, len - text, kMaxKeptBytes - r.keptBytes);
                r.keptBytes += inflated.out;
            }
        }
        at += 12 + len;
    }
    return r;
}

ImageHeader bmp(Bytes d, std::size_t n)
{
    if (n < 26)
        return ImageHeader();
    const uint32_t header = le32(d + 14);
    if (header == 12)
        return found("BMP", le16(d + 18), le16(d + 20));
    const int32_t h = static_cast<int32_t>(le32(d + 22)); // negative: rows stored top-down
    ImageHeader r = found("BMP", static_cast<int32_t>(le32(d + 18)), h < 0 ? -static_cast<long long>(h) : h);
    if (n >= 34)
        r.compression = int(std::min<uint32_t>(le32(d + 30), INT_MAX));
    return r;
}

// The library takes a file for WebP, and reads its size, where libwebp reads a bitstream's
// features from its first 32 bytes; anything else goes on to the decoders it tries later.
ImageHeader webp(Bytes d, std::size_t n)
{
    WebPBitstreamFeatures features;
    if (n < 32 || WebPGetFeatures(d, 32, &features) != VP8_STATUS_OK)
        return ImageHeader();
    return found("WebP", features.width, features.height);
}

// What the JPEG decoder spends on a JPEG-compressed TIFF's pieces, each read as jpegStreamCost
// reads it: the most coefficients and scans of one piece, and the arithmetic-coded blocks of all
// (pieces sharing their bytes are decoded once each). False where the offsets and byte counts do
// not name every piece, or the pieces' bytes overlap to more than the file holds (the decoder
// reads them again for each).
bool tiffJpegCost(Bytes d, std::size_t n, std::size_t offsetsEntry, std::size_t countsEntry, bool little,
                  long long pieces, long long worst, JpegCost &all)
{
    const auto u16 = [&](std::size_t at) { return little ? le16(d + at) : be16(d + at); };
    const auto u32 = [&](std::size_t at) { return little ? le32(d + at) : be32(d + at); };
    // Where the array of one SHORT or LONG a piece lies, and its value size; 0 where it does not.
    const auto array = [&](std::size_t entry, std::size_t &size) -> std::size_t {
        if (entry == 0)
            return 0;
        const uint32_t type = u16(entry + 2);
        size = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (size == 0 || u32(entry + 4) < pieces)
            return 0;
        const std::size_t values = (unsigned long long)u32(entry + 4) * size <= 4 ? entry + 8 : u32(entry + 8);
        return values < n && (n - values) / size >= std::size_t(pieces) ? values : 0;
    };
    std::size_t offsetSize = 0, countSize = 0;
    const std::size_t offsets = array(offsetsEntry, offsetSize);
    const std::size_t counts = array(countsEntry, countSize);
    if (offsets == 0 || counts == 0)
        return false;
    const auto value = [&](std::size_t values, std::size_t size, long long k) -> std::size_t {
        return size == 2 ? u16(values + 2 * std::size_t(k)) : u32(values + 4 * std::size_t(k));
    };
    std::map<std::pair<std::size_t, std::size_t>, JpegCost> read;
    std::size_t readBytes = 0;
    for (long long k = 0; k < pieces; ++k) {
        const std::size_t at = value(offsets, offsetSize, k);
        const std::size_t bytes = at < n ? std::min(value(counts, countSize, k), n - at) : 0;
        auto it = read.find({at, bytes});
        if (it == read.end()) {
            if ((readBytes += bytes) > n)
                return false;
            it = read.emplace(std::make_pair(at, bytes), jpegStreamCost(d + at, bytes, worst)).first;
        }
        const JpegCost &c = it->second;
        all.coefficientBytes = std::max(all.coefficientBytes, c.coefficientBytes);
        all.scans = std::max(all.scans, c.scans);
        all.arithmetic = all.arithmetic || c.arithmetic;
        all.scanBlocks = std::min(LLONG_MAX / 2, all.scanBlocks + (c.arithmetic ? c.scanBlocks : 0));
    }
    return true;
}

// Bytes of one value of a TIFF field type; 0 for types the decoder ignores.
std::size_t tiffTypeBytes(uint32_t type)
{
    static const unsigned char bytes[] = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};
    return type < sizeof bytes ? bytes[type] : 0;
}

// The first directory's first ImageWidth and ImageLength, as the decoder reads the first page, and
// the strips or tiles the decoder reads them in. A directory whose values outside it add up to
// more than the file holds (tags sharing one region, which the decoder reads once for each) gives
// no size, nor does one of a layout the decoder reads otherwise than it is counted here: the tags
// below not each one number of a plain type, a depth of tiles, one tile side without the other.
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
    enum { Width, Length, Bits, Compression, StripOffsets, Samples, RowsPerStrip, StripBytes, Planar, TileWidth,
           TileLength, TileOffsets, TileBytes, Depth, Tags };
    static const uint32_t tags[Tags] = {256, 257, 258, 259, 273, 277, 278, 279, 284, 322, 323, 324, 325, 32997};
    std::size_t entry[Tags] = {}; // where each tag's first entry is; 0 when it has none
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
        if ((tag == 256 || tag == 257) && type != 3 && type != 4)
            return ImageHeader();
        if (tag == 32998)
            return ImageHeader(); // TileDepth, like ImageDepth
        for (int t = 0; t < Tags; ++t) {
            if (tag == tags[t] && entry[t] == 0)
                entry[t] = at; // a repeated tag changes nothing: the decoder keeps the first
        }
    }
    // One SHORT or LONG; fallback where the tag is missing, -1 where it is of another kind.
    const auto number = [&](int t, long long fallback) -> long long {
        const std::size_t at = entry[t];
        if (at == 0)
            return fallback;
        const uint32_t type = u16(at + 2);
        if (u32(at + 4) != 1 && t != Width && t != Length)
            return -1;
        return type == 3 ? u16(at + 8) : type == 4 ? u32(at + 8) : -1;
    };
    ImageHeader r = found("TIFF", number(Width, -1), number(Length, -1));
    // BitsPerSample holds one SHORT per sample, all alike: the first is read.
    long long bits = 1;
    if (entry[Bits] != 0) {
        const std::size_t at = entry[Bits];
        const uint32_t values = u32(at + 4);
        const std::size_t first = values <= 2 ? at + 8 : u32(at + 8);
        if (u16(at + 2) != 3 || values == 0 || first > n || n - first < 2)
            return ImageHeader();
        bits = u16(first);
    }
    const long long samples = number(Samples, 1);
    const long long compression = number(Compression, 1);
    const long long planar = number(Planar, 1);
    const long long rows = number(RowsPerStrip, 0xFFFFFFFF);
    const bool tiled = entry[TileWidth] != 0 || entry[TileLength] != 0;
    const long long tileWidth = number(TileWidth, 0);
    const long long tileLength = number(TileLength, 0);
    if (!r.format || entry[Depth] != 0 || samples < 1 || compression < 0 || (planar != 1 && planar != 2) ||
        rows < 1 || (tiled && (tileWidth < 1 || tileLength < 1)))
        return ImageHeader();
    r.compression = int(compression);
    const long long planes = planar == 2 ? samples : 1;
    if (tiled) {
        r.pieceWidth = tileWidth;
        r.pieceHeight = tileLength; // read and filled whole, also past the image
        r.pieces = mulSat(mulSat((r.width + tileWidth - 1) / tileWidth, (r.height + tileLength - 1) / tileLength),
                          planes);
    } else {
        r.pieceWidth = r.width;
        r.pieceHeight = rows < r.height ? rows : r.height; // rows past the image are never filled
        r.pieces = mulSat((r.height + r.pieceHeight - 1) / r.pieceHeight, planes);
    }
    // The samples as stored, and the decoder's 4-byte RGBA copy of them.
    r.pieceBytes = mulSat(mulSat(r.pieceWidth, r.pieceHeight), 4 + (samples * bits + 7) / 8);
    if (compression == 7 && r.pieces <= kMaxTiffPieces) {
        // The JPEG decoder refuses a stream larger than its strip or tile, or of other components
        // than the piece holds: at most MCUs of 32 x 32 pixels over the piece, 128 bytes a block.
        const long long components = planes == 1 ? samples : 1;
        const long long worst = mulSat(mulSat((r.pieceWidth + 31) / 32 * 4, (r.pieceHeight + 31) / 32 * 4),
                                       mulSat(components, 128));
        JpegCost cost;
        if (!tiffJpegCost(d, n, entry[tiled ? TileOffsets : StripOffsets], entry[tiled ? TileBytes : StripBytes],
                          little, r.pieces, worst, cost))
            return ImageHeader();
        r.coefficientBytes = cost.coefficientBytes;
        r.scans = cost.scans;
        r.arithmetic = cost.arithmetic;
        r.scanBlocks = cost.scanBlocks;
    }
    return r;
}

bool readsCompression(int c)
{
    // None, CCITT (3), LZW, JPEG, Deflate (2), PackBits: what cameras, scanners and editors write.
    static const int known[] = {1, 2, 3, 4, 5, 7, 8, 32773, 32946};
    for (int k : known) {
        if (c == k)
            return true;
    }
    return false;
}

long long roundUp16(long long v)
{
    return (v + 15) / 16 * 16;
}

// The pixels of all the tiles of one plane, each read whole, also past the image.
long long piecePixels(const ImageHeader &h)
{
    const long long across = (h.width + h.pieceWidth - 1) / h.pieceWidth;
    const long long down = (h.height + h.pieceHeight - 1) / h.pieceHeight;
    return mulSat(mulSat(across, down), mulSat(h.pieceWidth, h.pieceHeight));
}

} // namespace

std::string decodeRefusal(const ImageHeader &h)
{
    char line[200];
    line[0] = 0;
    if (!h.format) {
        std::snprintf(line, sizeof line, "unknown image format");
    } else if (h.width > kMaxDecodePixels / h.height) {
        // Divided, as sides of 32 bits overflow the product.
        std::snprintf(line, sizeof line, "Image(%lldx%lld) over %lld pixels, not decoded", h.width, h.height,
                      kMaxDecodePixels);
    } else if (h.scans > kMaxJpegScans) {
        std::snprintf(line, sizeof line, "JPEG of %lld scans over %lld, not decoded", h.scans, kMaxJpegScans);
    } else if (h.keptBytes > kMaxKeptBytes) {
        std::snprintf(line, sizeof line, "%s of more than %lld bytes of metadata, not decoded", h.format,
                      kMaxKeptBytes);
    } else if (h.excessData) {
        std::snprintf(line, sizeof line, "PNG image data past its %lldx%lld pixels, not decoded", h.width, h.height);
    } else if (h.pieces > 0 && !readsCompression(h.compression)) {
        std::snprintf(line, sizeof line, "TIFF compression %d, not decoded", h.compression);
    } else if (h.arithmetic && h.scanBlocks > kMaxArithmeticBlocks) {
        std::snprintf(line, sizeof line, "JPEG of %lld arithmetic-coded blocks in its scans over %lld, not decoded",
                      h.scanBlocks, kMaxArithmeticBlocks);
    } else if (h.pieces > 0 && (h.pieceWidth > roundUp16(h.width) || h.pieceHeight > roundUp16(h.height)) &&
               piecePixels(h) > std::max(4 * roundUp16(h.width) * roundUp16(h.height), kSmallPiece)) {
        // Tiles within the image's sides hold less than four times its pixels together.
        std::snprintf(line, sizeof line, "TIFF strip or tile (%lldx%lld) larger than its image (%lldx%lld), not decoded",
                      h.pieceWidth, h.pieceHeight, h.width, h.height);
    } else if (h.pieceBytes > kMaxTiffPieceBytes) {
        std::snprintf(line, sizeof line, "TIFF strip or tile of %lld bytes over %lld, not decoded", h.pieceBytes,
                      kMaxTiffPieceBytes);
    } else if (h.coefficientBytes > kMaxTiffPieceBytes - h.pieceBytes) {
        std::snprintf(line, sizeof line,
                      "TIFF strip or tile of %lld bytes and %lld bytes of JPEG coefficients over %lld, not decoded",
                      h.pieceBytes, h.coefficientBytes, kMaxTiffPieceBytes);
    } else if (h.pieces > kMaxTiffPieces) {
        std::snprintf(line, sizeof line, "TIFF of %lld strips or tiles over %lld, not decoded", h.pieces,
                      kMaxTiffPieces);
    } else if (std::strcmp(h.format, "BMP") == 0 && h.compression != 0 && h.compression != 3) {
        std::snprintf(line, sizeof line, "BMP compression %d, not decoded", h.compression);
    }
    return line;
}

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

// The image library tries its decoders in a fixed order and hands the bytes to the first whose
// signature check passes, with no second choice: BMP, Radiance HDR, JPEG, WebP, Sun raster, PNM,
// PAM, PFM, TIFF, PNG, then DICOM, JPEG 2000, OpenEXR and GDAL's. Each signature below is the one
// its own decoder checks, and no decoder before it takes these first bytes ("BM", "#?", FF D8 FF,
// libwebp's bitstream check, 59 A6 6A 95, or 'P' and a digit, 'f' or 'F').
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
    return ImageHeader();
}

} // namespace FW
