#include "HostileFiles.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <vector>

#include <QFile>
#include <QThread>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace kolvtest {

namespace {

void putBe32(QByteArray &out, quint32 v)
{
    out.append(char(v >> 24)).append(char(v >> 16)).append(char(v >> 8)).append(char(v));
}

void putLe(QByteArray &out, quint32 v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.append(char(v >> (8 * i)));
}

void putBe16(QByteArray &out, quint32 v)
{
    out.append(char(v >> 8)).append(char(v));
}

// n zero bytes through deflate with a zlib header, as a TIFF strip of compression 8 holds them.
QByteArray deflatedZeros(qint64 n)
{
    z_stream z{};
    deflateInit(&z, 9);
    std::vector<Bytef> zeros(1 << 20, 0);
    std::vector<Bytef> chunk(1 << 16);
    QByteArray out;
    for (;;) {
        const qint64 take = std::min<qint64>(n, qint64(zeros.size()));
        n -= take;
        z.next_in = zeros.data();
        z.avail_in = uInt(take);
        const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = chunk.data();
            z.avail_out = uInt(chunk.size());
            deflate(&z, flush);
            out.append(reinterpret_cast<const char *>(chunk.data()), int(chunk.size() - z.avail_out));
        } while (z.avail_out == 0);
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&z);
    return out;
}

// A little-endian TIFF directory entry of one value (SHORT or LONG) or of count values at offset.
void tiffEntry(QByteArray &out, quint32 tag, quint32 type, quint32 count, quint32 value)
{
    putLe(out, tag, 2);
    putLe(out, type, 2);
    putLe(out, count, 4);
    putLe(out, value, 4);
}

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
    cv::Mat noise(384, 384, CV_8UC3);
    cv::RNG(11).fill(noise, cv::RNG::UNIFORM, 0, 256);
    std::vector<uchar> buf;
    cv::imencode(".jpg", noise, buf, {cv::IMWRITE_JPEG_QUALITY, 80});
    QByteArray bytes(reinterpret_cast<const char *>(buf.data()), int(buf.size()));
    // The baseline frame header: FF C0, length, precision, height, width.
    const int sof = bytes.indexOf(QByteArray("\xFF\xC0", 2));
    if (sof < 0)
        return QByteArray();
    bytes[sof + 5] = char(height >> 8);
    bytes[sof + 6] = char(height);
    bytes[sof + 7] = char(width >> 8);
    bytes[sof + 8] = char(width);
    return bytes;
}

QByteArray greyPng(int width, int height)
{
    QByteArray out("\x89PNG\r\n\x1A\n", 8);
    QByteArray ihdr;
    putBe32(ihdr, quint32(width));
    putBe32(ihdr, quint32(height));
    ihdr.append(char(8)).append(char(0)).append(char(0)).append(char(0)).append(char(0)); // 8-bit grey
    pngChunk(out, "IHDR", ihdr);

    z_stream z{};
    deflateInit(&z, 9);
    std::vector<Bytef> row(size_t(width) + 1, 128);
    row[0] = 0; // no filter
    QByteArray idat;
    std::vector<Bytef> chunk(1 << 16);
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

QByteArray bmpDeclaring(int width, int height)
{
    QByteArray out("BM", 2);
    putLe(out, 54, 4);        // file size as far as written
    putLe(out, 0, 4);
    putLe(out, 54, 4);        // pixel data offset
    putLe(out, 40, 4);        // info header size
    putLe(out, quint32(width), 4);
    putLe(out, quint32(height), 4);
    putLe(out, 1, 2);         // planes
    putLe(out, 24, 2);        // bits per pixel
    putLe(out, 0, 4);         // no compression
    putLe(out, 0, 4);
    putLe(out, 2835, 4);
    putLe(out, 2835, 4);
    putLe(out, 0, 4);
    putLe(out, 0, 4);
    return out;
}

bool writeKeepingTime(const QString &path, const QByteArray &bytes, const QString &timeOf)
{
    struct stat st;
    if (::stat(QFile::encodeName(timeOf.isEmpty() ? path : timeOf).constData(), &st) != 0)
        return false;
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush())
        return false;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    return ::futimens(f.handle(), times) == 0;
}

QByteArray jpegWithHiddenFrame(const QByteArray &jpeg, int fakeWidth, int fakeHeight)
{
    // FF 00 is data to a decoder; read as a marker, its "length" 00 0A lands inside the APP1.
    QByteArray lure("\xFF\x00\x00\x0A", 4);
    QByteArray fake("\xFF\xC0\x00\x11\x08", 5);
    putBe16(fake, quint32(fakeHeight));
    putBe16(fake, quint32(fakeWidth));
    fake.append("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    const QByteArray body = QByteArray("ABCD") + fake;
    QByteArray app1("\xFF\xE1", 2);
    putBe16(app1, quint32(body.size() + 2));
    return jpeg.left(2) + lure + app1 + body + jpeg.mid(2);
}

QByteArray jpegWithStandaloneMarkers(const QByteArray &jpeg)
{
    return jpeg.left(2) + QByteArray("\xFF\xFF\xFF\x01\xFF\xFF\xD0", 7) + jpeg.mid(2);
}

QByteArray tiffWithRepeatedSize(int width, int height, int repeatWidth, int repeatHeight)
{
    const QByteArray strip = deflatedZeros(qint64(width) * height);
    const int entries = 11;
    const quint32 stripAt = 8 + 2 + 12 * entries + 4;
    QByteArray out("II\x2A\x00", 4);
    putLe(out, 8, 4);
    putLe(out, entries, 2);
    tiffEntry(out, 256, 4, 1, quint32(width));
    tiffEntry(out, 257, 4, 1, quint32(height));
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
    cv::imencode(".jpg", cv::Mat(16, 16, CV_8UC1, cv::Scalar(90)), buf, {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    QByteArray bytes(reinterpret_cast<const char *>(buf.data()), int(buf.size()));
    const int sof = bytes.indexOf(QByteArray("\xFF\xC2", 2));
    const int lastScan = bytes.lastIndexOf(QByteArray("\xFF\xDA", 2));
    if (sof < 0 || lastScan < 0 || !bytes.endsWith("\xFF\xD9"))
        return QByteArray();
    bytes[sof + 5] = char(side >> 8);
    bytes[sof + 6] = char(side);
    bytes[sof + 7] = char(side >> 8);
    bytes[sof + 8] = char(side);
    const int headerLength = 2 + ((uchar(bytes[lastScan + 2]) << 8) | uchar(bytes[lastScan + 3]));
    const QByteArray emptyScan = bytes.mid(lastScan, headerLength);
    bytes.chop(2);
    bytes.reserve(bytes.size() + emptyScans * emptyScan.size() + 2);
    for (int i = 0; i < emptyScans; ++i)
        bytes.append(emptyScan);
    return bytes.append("\xFF\xD9", 2);
}

QByteArray tiffSharedRegion(int entries, int regionBytes)
{
    const int count = std::max(entries, 8);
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
    for (int k = 8; k < count; ++k)
        tiffEntry(out, 0xC000 + quint32(k), 7, quint32(regionBytes), regionAt); // undefined bytes
    putLe(out, 0, 4);
    putLe(out, 0, 4); // the pixel, padded
    return out + QByteArray(regionBytes, 'x');
}

bool sparseFile(const QString &path, qint64 size)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.resize(size);
}

LinkFlipper::LinkFlipper(const QString &path, const QString &a, const QString &b)
{
    const QByteArray link = QFile::encodeName(path);
    const QByteArray targets[] = {QFile::encodeName(a), QFile::encodeName(b)};
    ::unlink(link.constData());
    ::symlink(targets[0].constData(), link.constData());
    thread = std::thread([this, link, targets] {
        const QByteArray next = link + ".next";
        for (int i = 1; !stop; ++i) {
            ::unlink(next.constData());
            ::symlink(targets[i % 2].constData(), next.constData());
            ::rename(next.constData(), link.constData());
            QThread::usleep(50);
        }
    });
}

LinkFlipper::~LinkFlipper()
{
    stop = true;
    thread.join();
}

} // namespace kolvtest
