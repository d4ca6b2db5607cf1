#include "HostileFiles.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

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
