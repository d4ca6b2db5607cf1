/*
 * Builds in memory the hostile image and container files the tests feed the worker, plus two
 * file-system helpers. Small writers put integers big- or little-endian into a QByteArray;
 * deflated streams a payload and then a long run of one fill byte through zlib in 1 MiB pieces, so
 * a file that inflates to gigabytes costs little memory to make. pngChunk, tiffEntry and
 * dicomElement frame the pieces of each format, and the public builders either write a file from
 * them or splice segments into a JPEG that OpenCV encoded. writeKeepingTime copies a stamp taken
 * by stat onto the rewritten file, and LinkFlipper keeps a background thread swapping a symlink
 * until its destructor stops and joins it.
 */
#include "HostileFiles.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <vector>

#include <png.h>

#include <QFile>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace kolvtest {

namespace {

// Big-endian, as PNG and JPEG store lengths: 0x01020304 becomes the bytes 01 02 03 04; char()
// keeps only the low 8 bits of each shift.
void putBe32(QByteArray &out, quint32 v)
{
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

// Writes the low bytes bytes of v least significant first: v = 54, bytes = 4 gives 36 00 00 00.
// Bits above 8 * bytes are dropped.
void putLe(QByteArray &out, quint32 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char(v >> (8 * i)));
}

// Low 16 bits of v, high byte first; a larger v is cut to its low 16 bits, as a JPEG size field
// would be.
void putBe16(QByteArray &out, quint32 v)
{
    out.append(char(v >> 8)).append(char(v));
}

// data, then fill bytes of fillByte, through deflate: with a zlib header, or raw (no header or
// check, as a DICOM data set holds it).
QByteArray deflated(const QByteArray &data, qint64 fill, char fillByte = 0, bool raw = false)
{
    // Level 9; window bits -15 give a raw stream, 15 a zlib one with header and Adler-32 check.
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, raw ? -15 : 15, 8, Z_DEFAULT_STRATEGY);
    // The fill is fed from this one 1 MiB buffer again and again, so the fill length never needs
    // that much memory.
    std::vector<Bytef> filler(1 << 20, Bytef(fillByte));
    std::vector<Bytef> chunk(1 << 16);
    QByteArray out;
    // Feeds n bytes and drains the output 64 KiB at a time; a chunk left full means deflate may
    // hold more, so it loops until some output room stays free.
    const auto run = [&](const Bytef *in, qint64 n, int flush) {
        z.next_in = const_cast<Bytef *>(in);
        z.avail_in = uInt(n);
        do {
            z.next_out = chunk.data();
            z.avail_out = uInt(chunk.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<const char *>(chunk.data()), int(chunk.size() - z.avail_out));
        } while (z.avail_out == 0);
    };
    run(reinterpret_cast<const Bytef *>(data.constData()), data.size(), Z_NO_FLUSH);
    // fill = 2.5 MiB goes in as 1 MiB, 1 MiB and 0.5 MiB, all into the same stream after data.
    while (fill > 0) {
        const qint64 take = std::min<qint64>(fill, qint64(filler.size()));
        fill -= take;
        run(filler.data(), take, Z_NO_FLUSH);
    }
    // Z_FINISH with no input flushes what is pending and closes the stream; the loop above keeps
    // draining until it fits.
    run(nullptr, 0, Z_FINISH);
    deflateEnd(&z);
    return out;
}

// A zlib stream that inflates to n zero bytes.
QByteArray deflatedZeros(qint64 n)
{
    return deflated(QByteArray(), n);
}

// A little-endian TIFF directory entry of one value (SHORT or LONG) or of count values at offset.
void tiffEntry(QByteArray &out, quint32 tag, quint32 type, quint32 count, quint32 value)
{
    // Twelve bytes: tag, type, count, then the value or offset. A SHORT value lands in the first
    // two bytes of the slot, which is where little-endian readers look.
    putLe(out, tag, 2);
    putLe(out, type, 2);
    putLe(out, count, 4);
    putLe(out, value, 4);
}

// Length counts the data only; the CRC covers type and data, not the length.
void pngChunk(QByteArray &out, const char *type, const QByteArray &data)
{
    putBe32(out, quint32(data.size()));
    const QByteArray body = QByteArray(type, 4) + data;
    out.append(body);
    putBe32(out, quint32(crc32(0, reinterpret_cast<const Bytef *>(body.constData()), uInt(body.size()))));
}

} // namespace

QByteArray jpegDeclaring(int width, int height)
{
    // Seeded noise keeps the entropy data real and the same on every run; only the declared size
    // is a lie.
    cv::Mat noise(384, 384, CV_8UC3);
    cv::RNG(11).fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::vector<uchar> buf;
    cv::imencode(".jpg", noise, buf, {cv::IMWRITE_JPEG_QUALITY, 80});
    QByteArray bytes(reinterpret_cast<const char *>(buf.data()), int(buf.size()));
    // The baseline frame header: FF C0, length, precision, height, width.
    const int sof = bytes.indexOf(QByteArray("\xFF\xC0", 2));
    // Empty when the encoder wrote no baseline frame header, so callers can tell a file that could
    // not be built.
    if (sof < 0)
        return QByteArray();
    // The two bytes after the marker are the segment length and the next is the precision, so
    // height sits at +5 and width at +7. A width of 30000 (0x7530) goes in as 75 30.
    bytes[sof + 5] = char(height >> 8);
    bytes[sof + 6] = char(height);
    bytes[sof + 7] = char(width >> 8);
    bytes[sof + 8] = char(width);
    return bytes;
}

// Each row is filter byte 0 then width bytes of 128, so identical rows deflate to almost nothing:
// 10000 x 10000 is 100 MB of rows.
QByteArray greyPng(int width, int height)
{
    QByteArray out("\x89PNG\r\n\x1A\n", 8);
    QByteArray ihdr;
    putBe32(ihdr, quint32(width));
    putBe32(ihdr, quint32(height));
    // Depth 8, colour type 0, then compression, filter and interlace methods all 0.
    ihdr.append(char(8)).append(char(0)).append(char(0)).append(char(0)).append(char(0)); // 8-bit grey
    pngChunk(out, "IHDR", ihdr);

    z_stream z{};
    deflateInit(&z, 9);
    std::vector<Bytef> row(size_t(width) + 1, 128);
    row[0] = 0; // no filter
    QByteArray idat;
    std::vector<Bytef> chunk(1 << 16);
    // Runs height + 1 times: the last pass feeds nothing and finishes the stream, so all rows go
    // through one deflate stream before IDAT is written.
    for (int y = 0; y <= height; ++y) {
        const bool last = y == height;
        z.next_in = last ? nullptr : row.data();
        z.avail_in = last ? 0 : uInt(row.size());
        do {
            z.next_out = chunk.data();
            z.avail_out = uInt(chunk.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(reinterpret_cast<const char *>(chunk.data()), int(chunk.size() - z.avail_out));
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    pngChunk(out, "IDAT", idat);
    pngChunk(out, "IEND", QByteArray());
    return out;
}

// 14 bytes of file header and 40 of info header, so the declared pixel offset of 54 is exactly the
// end of the file.
QByteArray bmpDeclaring(int width, int height)
{
    QByteArray out("BM", 2);
    putLe(out, 54, 4);        // file size as far as written
    putLe(out, 0, 4);
    putLe(out, 54, 4);        // pixel data offset
    putLe(out, 40, 4);        // info header size
    putLe(out, quint32(width), 4);
    // A positive height makes the rows bottom-up.
    putLe(out, quint32(height), 4);
    putLe(out, 1, 2);         // planes
    putLe(out, 24, 2);        // bits per pixel
    putLe(out, 0, 4);         // no compression
    putLe(out, 0, 4);
    // Horizontal and vertical resolution in pixels per metre, then colours used and important
    // colours, both 0.
    putLe(out, 2835, 4);
    putLe(out, 2835, 4);
    putLe(out, 0, 4);
    putLe(out, 0, 4);
    return out;
}

// The stamp is read before the file is opened, since opening truncates and would move path's own
// time when timeOf is empty.
bool writeKeepingTime(const QString &path, const QByteArray &bytes, const QString &timeOf)
{
    struct stat st;
    if (::stat(QFile::encodeName(timeOf.isEmpty() ? path : timeOf).constData(), &st) != 0)
        return false;
    QFile f(path);
    // The flush pushes QFile's buffer into the descriptor before the times are set; a later write
    // on close would otherwise stamp a new modification time.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush())
        return false;
    // Access and modification times, both with their nanoseconds, set on the still-open
    // descriptor.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(f.handle(), times) == 0;
}

// With the lure at offset 2, its length field sits at 4 and a reader adding 10 jumps to offset 14:
// 6-7 are FF E1, 8-9 the APP1 length, 10-13 ABCD, so 14 is the fake FF C0.
QByteArray jpegWithHiddenFrame(const QByteArray &jpeg, int fakeWidth, int fakeHeight)
{
    // FF 00 is data to a decoder; read as a marker, its "length" 00 0A lands inside the APP1.
    QByteArray lure("\xFF\x00\x00\x0A", 4);
    // Length 0x11 = 17 covers these length and precision bytes, the two sizes and the 10 bytes
    // appended below: 2 + 1 + 2 + 2 + 10.
    QByteArray fake("\xFF\xC0\x00\x11\x08", 5);
    putBe16(fake, quint32(fakeHeight));
    putBe16(fake, quint32(fakeWidth));
    fake.append("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    const QByteArray body = QByteArray("ABCD") + fake;
    QByteArray app1("\xFF\xE1", 2);
    // A JPEG segment length counts its own two bytes but not the marker.
    putBe16(app1, quint32(body.size() + 2));
    // Inserted right after the start marker, so a reader meets the lure before any real segment.
    return jpeg.left(2) + lure + app1 + body + jpeg.mid(2);
}

QByteArray jpegWithStandaloneMarkers(const QByteArray &jpeg)
{
    // Spliced in before every original segment, as with the hidden frame.
    return jpeg.left(2) + QByteArray("\xFF\xFF\xFF\x01\xFF\xFF\xD0", 7) + jpeg.mid(2);
}

QByteArray tiffWithRepeatedSize(int width, int height, int repeatWidth, int repeatHeight)
{
    // The strip always holds width x height zero pixels, whatever size the repeated tags claim.
    const QByteArray strip = deflatedZeros(qint64(width) * height);
    const int entries = 11;
    // 8 header bytes, a 2-byte entry count, 12 bytes per entry and the 4-byte next-directory
    // offset: 146 for 11 entries, so the strip follows the directory directly.
    const quint32 stripAt = 8 + 2 + 12 * entries + 4;
    QByteArray out("II\x2A\x00", 4);
    putLe(out, 8, 4);
    putLe(out, entries, 2);
    tiffEntry(out, 256, 4, 1, quint32(width));
    tiffEntry(out, 257, 4, 1, quint32(height));
    // The second pair repeats tags 256 and 257, so which size a reader keeps depends on whether it
    // takes the first or the last entry.
    tiffEntry(out, 256, 4, 1, quint32(repeatWidth));
    tiffEntry(out, 257, 4, 1, quint32(repeatHeight));
    tiffEntry(out, 258, 3, 1, 8);                    // bits per sample
    tiffEntry(out, 259, 3, 1, 8);                    // deflate
    tiffEntry(out, 262, 3, 1, 1);                    // black is zero
    tiffEntry(out, 273, 4, 1, stripAt);              // strip offset
    tiffEntry(out, 277, 3, 1, 1);                    // samples per pixel
    tiffEntry(out, 278, 4, 1, quint32(height));      // rows per strip
    tiffEntry(out, 279, 4, 1, quint32(strip.size())); // strip bytes
    putLe(out, 0, 4);                                // no next directory
    return out + strip;
}

QByteArray jpegScanBomb(int side, int emptyScans)
{
    std::vector<uchar> buf;
    // A 16 x 16 progressive encode gives several small scans whose headers can be copied.
    cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC1, cv::Scalar(90)), buf, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    QByteArray bytes(reinterpret_cast<const char *>(buf.data()), int(buf.size()));
    const int sof = bytes.indexOf(QByteArray("\xFF\xC2", 2));
    const int lastScan = bytes.lastIndexOf(QByteArray("\xFF\xDA", 2));
    // Empty if the frame or scan marker is missing or the file does not end in its end marker,
    // which chop(2) below relies on.
    if (sof < 0 || lastScan < 0 || !bytes.endsWith("\xFF\xD9"))
        return QByteArray();
    // The same offsets as in jpegDeclaring: height at +5, width at +7, both set to side.
    bytes[sof + 5] = char(side >> 8);
    bytes[sof + 6] = char(side);
    bytes[sof + 7] = char(side >> 8);
    bytes[sof + 8] = char(side);
    // The stored length excludes the marker, hence the 2 more: a one-component scan header of
    // length 8 copies as 10 bytes, with no entropy data behind it.
    const int headerLength = 2 + ((uchar(bytes[lastScan + 2]) << 8) | uchar(bytes[lastScan + 3]));
    const QByteArray emptyScan = bytes.mid(lastScan, headerLength);
    // Drops the end marker so the copies come before it; it is put back at the end.
    bytes.chop(2);
    bytes.reserve(bytes.size() + emptyScans * emptyScan.size() + 2);
    for (int i = 0; i < emptyScans; ++i)
        bytes.append(emptyScan);
    return bytes.append("\xFF\xD9", 2);
}

QByteArray tiffSharedRegion(int entries, int regionBytes)
{
    // Fewer than 8 entries still gives the 8 tags a 1 x 1 uncompressed grey image needs.
    const int count = std::max(entries, 8);
    // Directory end as in tiffWithRepeatedSize; with 300 entries the pixel sits at 14 + 3600 =
    // 3614 and the region at 3618.
    const quint32 pixelAt = 8 + 2 + 12 * quint32(count) + 4;
    const quint32 regionAt = pixelAt + 4;
    QByteArray out("II\x2A\x00", 4);
    putLe(out, 8, 4);
    putLe(out, quint32(count), 2);
    tiffEntry(out, 256, 3, 1, 1);
    tiffEntry(out, 257, 3, 1, 1);
    tiffEntry(out, 258, 3, 1, 8);
    tiffEntry(out, 259, 3, 1, 1);
    tiffEntry(out, 262, 3, 1, 1);
    tiffEntry(out, 273, 4, 1, pixelAt);
    tiffEntry(out, 278, 3, 1, 1);
    tiffEntry(out, 279, 4, 1, 1);
    // Tags from 0xC008 upward keep the directory in ascending order; each is of type 7 and points
    // its regionBytes bytes at the one shared region.
    for (int k = 8; k < count; ++k)
        tiffEntry(out, 0xC000 + quint32(k), 7, quint32(regionBytes), regionAt); // undefined bytes
    putLe(out, 0, 4);
    // One pixel byte, padded to four so regionAt lands right after it.
    putLe(out, 0, 4); // the pixel, padded
    return out + QByteArray(regionBytes, 'x');
}

namespace {

// tiffOf, of the photometric interpretation given (-1: grey for one sample, RGB for more), every
// strip or tile holding data (empty: the deflated zero samples).
QByteArray tiffOf(const TiffLayout &t, int photometric, const QByteArray &pieceData)
{
    // pieceRows: tile height when tiled, else rowsPerStrip capped at the height, or the whole
    // height with no RowsPerStrip tag.
    const bool tiled = t.tileWidth > 0;
    const quint32 pieceWidth = tiled ? t.tileWidth : t.width;
    const quint32 pieceRows = tiled ? t.tileLength : t.rowsPerStrip > 0 ? std::min(t.rowsPerStrip, t.height) : t.height;
    // Ceiling divisions: width 100 in tiles 16 wide gives 7 across; height 50 in tiles 16 tall
    // gives 4 down, so 28 pieces.
    const quint32 across = tiled ? (t.width + t.tileWidth - 1) / t.tileWidth : 1;
    const quint32 down = (t.height + pieceRows - 1) / pieceRows;
    const quint32 pieces = across * down;
    // One block sized for a whole piece serves every piece, including strips or tiles cut short by
    // the image edge.
    const QByteArray data =
        pieceData.isEmpty() ? deflatedZeros(qint64(pieceWidth) * pieceRows * t.samples * t.bits / 8) : pieceData;

    std::vector<TiffLayout::Tag> tags = {
        {256, 4, t.width}, {257, 4, t.height}, {259, 3, quint32(t.compression)},
        {262, 3, photometric >= 0 ? quint32(photometric) : t.samples >= 3 ? 2u : 1u}, {277, 3, quint32(t.samples)}};
    if (t.samples == 4 && photometric < 0)
        tags.push_back({338, 3, 2}); // unassociated alpha
    if (tiled) {
        tags.push_back({322, 4, t.tileWidth});
        tags.push_back({323, 4, t.tileLength});
    } else if (t.rowsPerStrip > 0) {
        tags.push_back({278, 4, t.rowsPerStrip});
    }
    tags.insert(tags.end(), t.extra.begin(), t.extra.end());
    // BitsPerSample, and the offsets and byte counts of the pieces, are arrays.
    const int entries = int(tags.size()) + 3;
    const quint32 arraysAt = 8 + 2 + 12 * quint32(entries) + 4;
    // After the directory: the bits array (2 bytes per sample), the offsets (4 per piece), the
    // counts (4 per piece), then the data.
    const quint32 bitsAt = arraysAt;
    const quint32 offsetsAt = bitsAt + 2 * quint32(t.samples);
    const quint32 countsAt = offsetsAt + 4 * pieces;
    const quint32 dataAt = countsAt + 4 * pieces;
    struct Entry {
        quint32 tag, type, count, value;
    };
    std::vector<Entry> dir;
    for (const TiffLayout::Tag &tag : tags)
        dir.push_back({tag.tag, tag.type, 1, tag.value});
    // Up to two samples the SHORT values fit in the entry itself, packed as bits | bits << 16;
    // otherwise the entry points at the array.
    dir.push_back({258, 3, quint32(t.samples), t.samples <= 2 ? quint32(t.bits) | quint32(t.bits) << 16 : bitsAt});
    // One piece fits its offset and count inline; more point at the arrays, whose entries all
    // repeat dataAt and data.size().
    dir.push_back({tiled ? 324u : 273u, 4, pieces, pieces == 1 ? dataAt : offsetsAt});
    dir.push_back({tiled ? 325u : 279u, 4, pieces, pieces == 1 ? quint32(data.size()) : countsAt});
    // Directory entries go in ascending tag order; stable_sort keeps the given order of any tags
    // with equal numbers.
    std::stable_sort(dir.begin(), dir.end(), [](const Entry &a, const Entry &b) { return a.tag < b.tag; });

    QByteArray out("II\x2A\x00", 4);
    putLe(out, 8, 4);
    putLe(out, quint32(entries), 2);
    for (const Entry &e : dir)
        tiffEntry(out, e.tag, e.type, e.count, e.value);
    putLe(out, 0, 4);
    for (int k = 0; k < t.samples; ++k)
        putLe(out, quint32(t.bits), 2);
    for (quint32 k = 0; k < pieces; ++k)
        putLe(out, dataAt, 4);
    for (quint32 k = 0; k < pieces; ++k)
        putLe(out, quint32(data.size()), 4);
    return out + data;
}

} // namespace

QByteArray tiffOf(const TiffLayout &t)
{
    // Photometric chosen from the sample count, and deflated zero samples as the data.
    return tiffOf(t, -1, QByteArray());
}

QByteArray tiffOfTallTiles(quint32 width, quint32 height)
{
    TiffLayout t;
    t.width = width;
    t.height = height;
    t.tileWidth = 16;
    // Each 16-wide tile holds width x height pixels: 1000 x 1000 gives tiles 62500 rows tall, 63
    // across and 1 down, each inflating to a million zero bytes.
    t.tileLength = quint32(quint64(width) * height / 16);
    return tiffOf(t);
}

QByteArray jpegOfEmptyScans(int frameMarker, int width, int height, int components, int allScans, int oneScans)
{
    // Low bits 2 select progressive: true for 0xC2 and 0xCA, false for 0xC9 and 0xC0.
    const bool progressive = (frameMarker & 3) == 2;
    QByteArray out("\xFF\xD8", 2);
    // Length 0x43 = 2 + 1 + 64: table 0 of 8-bit entries, all 1.
    out.append("\xFF\xDB\x00\x43\x00", 5).append(QByteArray(64, '\x01')); // quantization table 0
    // One code of one bit each: DC difference 0; end of block.
    out.append("\xFF\xC4\x00\x14\x00", 5).append(QByteArray("\x01", 1)).append(QByteArray(15, '\0')).append('\0');
    // Length 0x14 = 2 + 1 + 16 + 1: the class byte (0x00 DC, 0x10 AC, both table 0), sixteen code
    // counts, then the one symbol 0.
    out.append("\xFF\xC4\x00\x14\x10", 5).append(QByteArray("\x01", 1)).append(QByteArray(15, '\0')).append('\0');
    out.append(char(0xFF)).append(char(frameMarker));
    // Frame length: 8 bytes of fixed fields and 3 per component; each component is numbered from
    // 1, sampled 1 x 1 and uses quantization table 0.
    putBe16(out, quint32(8 + 3 * components));
    out.append(char(8));
    putBe16(out, quint32(height));
    putBe16(out, quint32(width));
    out.append(char(components));
    for (int k = 1; k <= components; ++k)
        out.append(char(k)).append(char(0x11)).append('\0');
    // Scan header of count components starting at first, each using table 0 of both kinds, with
    // spectral selection start to end and no successive approximation.
    const auto scan = [&](int first, int count, int start, int end) {
        out.append("\xFF\xDA", 2);
        putBe16(out, quint32(6 + 2 * count));
        out.append(char(count));
        for (int k = 0; k < count; ++k)
            out.append(char(first + k)).append('\0');
        out.append(char(start)).append(char(end)).append('\0');
    };
    // Progressive: the DC scan (0 to 0) of all components; otherwise a full 0 to 63 scan.
    for (int i = 0; i < allScans; ++i)
        scan(1, components, 0, progressive ? 0 : 63);
    // Components taken in turn: with 3 components and oneScans 5 the scans cover 1, 2, 3, 1, 2.
    for (int i = 0; i < oneScans; ++i)
        scan(1 + i % components, 1, progressive ? 1 : 0, 63);
    return out.append("\xFF\xD9", 2);
}

QByteArray tiffWithJpegStrip(const QByteArray &jpeg, quint32 width, quint32 height, int components,
                             quint32 rowsPerStrip)
{
    TiffLayout t;
    t.width = width;
    t.height = height;
    t.samples = components;
    t.compression = 7;
    // No rows per strip means one strip holding the whole height.
    t.rowsPerStrip = rowsPerStrip > 0 ? rowsPerStrip : height;
    return tiffOf(t, components == 4 ? 5 : components == 3 ? 2 : 1, jpeg); // separated (CMYK), RGB, grey
}

QByteArray bmpRunLength(const cv::Mat &image, int bits)
{
    cv::Mat grey;
    if (image.channels() == 3)
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    else
        grey = image;
    // Keeps the top bits bits of each grey: with 4 bits, 200 >> 4 = 12.
    const int shift = 8 - bits;
    QByteArray data;
    for (int y = grey.rows - 1; y >= 0; --y) { // bottom-up
        // Each row runs on to a multiple of 4 bytes, as ImageMagick writes it.
        std::vector<uchar> row(grey.ptr(y), grey.ptr(y) + grey.cols);
        // Pads the row with black to a 32-bit boundary: width 5 becomes 8 pixels at 8 bits (40
        // bits up to 64) and at 4 bits (20 up to 32).
        row.resize((size_t(grey.cols) * size_t(bits) + 31) / 32 * 32 / size_t(bits), 0);
        for (int x = 0; x < int(row.size());) {
            const int index = row[size_t(x)] >> shift;
            int run = 1;
            // A run ends at a new index or at 255, the most its count byte holds.
            while (x + run < int(row.size()) && run < 255 && row[size_t(x + run)] >> shift == index)
                ++run;
            // For RLE4 both nibbles carry the index, so every pixel of the run has that colour.
            data.append(char(run)).append(char(bits == 8 ? index : index << 4 | index));
            x += run;
        }
        data.append('\0').append('\0'); // end of line
    }
    // Each row ends in 0 0; the last row is followed by 0 1.
    data.append('\0').append('\1'); // end of bitmap
    const int colours = 1 << bits;
    // Data sits after both headers and the palette: 1078 for 256 colours, 118 for 16.
    const quint32 dataAt = 14 + 40 + 4 * quint32(colours);
    QByteArray out("BM", 2);
    putLe(out, dataAt + quint32(data.size()), 4);
    putLe(out, 0, 4);
    putLe(out, dataAt, 4);
    putLe(out, 40, 4);
    putLe(out, quint32(grey.cols), 4);
    putLe(out, quint32(grey.rows), 4);
    putLe(out, 1, 2);
    putLe(out, quint32(bits), 2);
    putLe(out, bits == 8 ? 1 : 2, 4); // BI_RLE8, BI_RLE4
    putLe(out, quint32(data.size()), 4);
    putLe(out, 2835, 4);
    putLe(out, 2835, 4);
    putLe(out, quint32(colours), 4);
    putLe(out, 0, 4);
    for (int i = 0; i < colours; ++i) {
        // An even grey ramp: with 16 colours, entry 12 is 12 * 255 / 15 = 204.
        const char level = char(i * 255 / (colours - 1));
        out.append(level).append(level).append(level).append('\0');
    }
    return out + data;
}

namespace {

const QByteArray kPnmPreamble("P61 1\n255\n");

// One explicit-VR little-endian DICOM element; OB and UN take the long form.
QByteArray dicomElement(quint32 group, quint32 element, const char *vr, const QByteArray &value, qint64 length = -1)
{
    QByteArray out;
    putLe(out, group, 2);
    putLe(out, element, 2);
    out.append(vr, 2);
    // A given length overrides the value's size, so the pixel element can declare bytes that come
    // from the fill rather than from value.
    const quint32 len = quint32(length < 0 ? value.size() : length);
    // OB and UN: two zero bytes, then a 4-byte length; every other VR has a 2-byte length.
    if (qstrcmp(vr, "OB") == 0 || qstrcmp(vr, "UN") == 0) {
        putLe(out, 0, 2);
        putLe(out, len, 4);
    } else {
        putLe(out, len, 2);
    }
    return out + value;
}

QByteArray dicomUs(quint32 group, quint32 element, quint32 v)
{
    QByteArray value;
    putLe(value, v, 2);
    return dicomElement(group, element, "US", value);
}

// Pads start to 128 bytes so "DICM" lands at byte 128, after the DICOM preamble; start must be at
// most 128 bytes.
QByteArray pastByte128(const QByteArray &start)
{
    return start + QByteArray(128 - start.size(), '\0') + QByteArray("DICM");
}

} // namespace

// 133 bytes: the PNM preamble padded to 128, the marker and one zero byte.
QByteArray pnmWithDicomMarker()
{
    return pastByte128(kPnmPreamble) + QByteArray(1, '\0');
}

QByteArray webpWithDicomMarker()
{
    QByteArray riff("RIFF", 4);
    putLe(riff, 0, 4); // no room for anything: libwebp takes no WebP of it
    riff.append("WEBPVP8X", 8);
    // VP8X chunk of 10 data bytes: RIFF header 12 bytes plus 8 of chunk header plus 10 gives 30
    // bytes before the padding.
    putLe(riff, 10, 4);
    riff.append(QByteArray(10, '\0')); // flags, then a canvas of 1 x 1
    return pastByte128(riff) + QByteArray(1, '\0');
}

QByteArray pnmWithDeflatedDicom(qint64 pixelBytes)
{
    // The explicit sizes 26 and 8 count each string's terminating zero as a pad byte, so every
    // value has an even length.
    QByteArray meta = dicomElement(2, 1, "OB", QByteArray("\0\1", 2)) +
                      dicomElement(2, 2, "UI", QByteArray("1.2.840.10008.5.1.4.1.1.7", 26)) +
                      dicomElement(2, 3, "UI", QByteArray("1.2.3.4", 8)) +
                      dicomElement(2, 0x10, "UI", QByteArray("1.2.840.10008.1.2.1.99"));
    QByteArray groupLength;
    putLe(groupLength, quint32(meta.size()), 4);
    // The group length is measured over the other meta elements before it is prepended, so it
    // counts their bytes exactly.
    meta = dicomElement(2, 0, "UL", groupLength) + meta;
    const QByteArray dataSet = dicomUs(0x28, 2, 1) + dicomElement(0x28, 4, "CS", "MONOCHROME2 ") +
                               dicomUs(0x28, 0x10, 1) + dicomUs(0x28, 0x11, 1) + dicomUs(0x28, 0x100, 8) +
                               dicomUs(0x28, 0x101, 8) + dicomUs(0x28, 0x102, 7) + dicomUs(0x28, 0x103, 0) +
                               dicomElement(0x7FE0, 0x10, "OB", QByteArray(), pixelBytes);
    // The meta group stays plain; only the data set is deflated, raw, and the pixelBytes zero fill
    // supplies the pixel element's declared value.
    return pastByte128(kPnmPreamble) + meta + deflated(dataSet, pixelBytes, 0, true);
}

QByteArray pngWithDataPastItsRows(int width, int height, qint64 extraBytes)
{
    QByteArray out("\x89PNG\r\n\x1A\n", 8);
    QByteArray ihdr;
    putBe32(ihdr, quint32(width));
    putBe32(ihdr, quint32(height));
    ihdr.append("\x08\x00\x00\x00\x00", 5); // 8-bit grey, not interlaced
    pngChunk(out, "IHDR", ihdr);
    QByteArray rows;
    for (int y = 0; y < height; ++y)
        rows.append('\0').append(QByteArray(width, '\x80'));
    pngChunk(out, "IDAT", deflated(rows, extraBytes));
    pngChunk(out, "IEND", QByteArray());
    return out;
}

QByteArray pngWithTextChunks(const QByteArray &png, int chunks, qint64 textBytes)
{
    QByteArray text;
    // Keyword, its terminating zero and compression method 0, then a zlib stream inflating to
    // textBytes letters; the same chunk is repeated.
    pngChunk(text, "zTXt", QByteArray("Comment\0\0", 9) + deflated(QByteArray(), textBytes, 'a'));
    // Signature 8, chunk overhead 12 and IHDR data 13: the chunks go in right after an IHDR that
    // must come first.
    const int ihdrEnd = 8 + 12 + 13;
    QByteArray out = png.left(ihdrEnd);
    for (int k = 0; k < chunks; ++k)
        out.append(text);
    return out + png.mid(ihdrEnd);
}

QByteArray pngEndingInsideAChunk(const QByteArray &png, quint32 declaredBytes)
{
    // The last 12 bytes are the IEND chunk: no data, only length, type and CRC.
    QByteArray out = png.left(png.size() - 12);
    putBe32(out, declaredBytes);
    // Keyword, its zero, compression flag 1, method 0, then 6 letters: the 16 bytes the file
    // holds, with no CRC after them.
    return out + QByteArray("iTXt", 4) + QByteArray("Comment\0\1\0", 10) + QByteArray(6, 'x');
}

QByteArray interlacedPng(int width, int height, int depth, int colourType)
{
    QByteArray out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here; the structs are freed and an empty array
    // returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return QByteArray();
    }
    // Output is appended to out through the io pointer; no flush callback is needed in memory.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            static_cast<QByteArray *>(png_get_io_ptr(p))->append(reinterpret_cast<const char *>(data), int(n));
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), depth, colourType, PNG_INTERLACE_ADAM7,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colourType == PNG_COLOR_TYPE_PALETTE) {
        // 2^depth entries, all one colour, so every index the noise can hold is in the palette.
        std::vector<png_color> palette(size_t(1) << depth, png_color{10, 200, 30});
        png_set_PLTE(png, info, palette.data(), int(palette.size()));
    }
    png_write_info(png, info);
    // Bytes per row as libpng packs them at this depth and colour type, known only after
    // png_write_info.
    const size_t rowBytes = png_get_rowbytes(png, info);
    cv::Mat noise(height, int(rowBytes), CV_8UC1);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[size_t(y)] = noise.ptr(y);
    // The rows are given whole; libpng itself splits them into the seven Adam7 passes.
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

QByteArray jpegWithApp1Segments(const QByteArray &jpeg, qint64 bytes)
{
    // Length 0xFFFF = 2 + 65533 bytes of filler, the largest a segment can declare.
    const QByteArray segment = QByteArray("\xFF\xE1\xFF\xFF", 4) + QByteArray(65533, 'k');
    QByteArray app1;
    // Whole segments until at least bytes: 100000 needs two, 131074 bytes in all.
    while (app1.size() < bytes)
        app1.append(segment);
    return jpeg.left(2) + app1 + jpeg.mid(2);
}

bool sparseFile(const QString &path, qint64 size)
{
    QFile f(path);
    // Growing an empty file writes no data, so the size is a hole on file systems that support
    // them.
    return f.open(QIODevice::WriteOnly) && f.resize(size);
}

LinkFlipper::LinkFlipper(const QString &path, const QString &a, const QString &b)
{
    // The link path and both targets are encoded once and copied into the thread's lambda, so they
    // outlive the constructor.
    const QByteArray link = QFile::encodeName(path);
    const QByteArray targets[] = {QFile::encodeName(a), QFile::encodeName(b)};
    ::unlink(link.constData());
    ::symlink(targets[0].constData(), link.constData());
    // The first link is made before the thread starts, which is why it points at a when the
    // constructor returns.
    thread = std::thread([this, link, targets] {
        // A new link is made under a side name and renamed over path, so path always names a link,
        // never nothing.
        const QByteArray next = link + ".next";
        // i starts at 1, so the first swap points at b, then a, and so on.
        for (int i = 1; !stop; ++i) {
            ::unlink(next.constData());
            ::symlink(targets[i % 2].constData(), next.constData());
            ::rename(next.constData(), link.constData());
            // A short pause between swaps; stop is checked once per swap.
            QThread::usleep(50);
        }
    });
}

LinkFlipper::~LinkFlipper()
{
    // The thread finishes its current swap before it sees stop, so the link stays, pointing at
    // whichever target was renamed in last.
    stop = true;
    thread.join();
}

} // namespace kolvtest
