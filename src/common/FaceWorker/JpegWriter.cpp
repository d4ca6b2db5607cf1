/*
 * Writes JPEGs within a size window and stamps their density. encodeJpegWithFileSize walks a
 * falling quality ladder until an encoding fits under the maximum, and saveJpegWithFileSize hands
 * the accepted bytes to replaceFile. setJpegDpi patches the JFIF density fields, in a file or in
 * memory, without re-encoding.
 */
#include "common/FaceWorker/JpegWriter.h"

#include "common/protocol/ReplacingFile.h"
#include "common/protocol/ErrorCode.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>

#include <opencv2/imgcodecs.hpp>

#include <exception>
#include <vector>

namespace FW {

namespace {

// Tried largest first. The first encoding not above the maximum ends the walk, and if it is below
// the minimum the result is ErrQuality with no lower quality tried.
const int kLadder[] = {100, 90, 80, 75, 70, 65, 60};

bool encode(const cv::Mat &img, int quality, std::vector<uchar> &buf)
{
    try {
        if (cv::imencode(".jpg", img, buf, {cv::IMWRITE_JPEG_QUALITY, quality}) && !buf.empty())
            return true;
        qWarning("cv::imencode failed");
        return false;
    } catch (const cv::Exception &e) {
        qWarning("cv::imencode failed\n%s", e.what());
    } catch (const std::exception &e) {
        qWarning("cv::imencode failed\n%s", e.what());
    }
    return false;
}

// SOI, APP0 and "JFIF\0": the encoder's layout; anything else is left as it is.
bool hasJfifHead(const QByteArray &head)
{
    // Requires 18 bytes so that the five density bytes at offsets 13 to 17 exist before they are
    // overwritten.
    return head.size() >= 18 && uchar(head[0]) == 0xFF && uchar(head[1]) == 0xD8 && uchar(head[2]) == 0xFF
        && uchar(head[3]) == 0xE0 && head.mid(6, 5) == QByteArray("JFIF\0", 5);
}

// Units 1 (dots per inch) and both densities big-endian: bytes 13 to 17 of the file.
QByteArray densityBytes(int dpi)
{
    const char hi = char((dpi >> 8) & 0xFF);
    const char lo = char(dpi & 0xFF);
    // e.g. dpi 300 gives hi 0x01 and lo 0x2C, so the bytes are 01 01 2C 01 2C.
    const char density[5] = {1, hi, lo, hi, lo};
    return QByteArray(density, 5);
}

} // namespace

int encodeJpegWithFileSize(const cv::Mat &img, const Range &kb, QByteArray &jpeg, const QString &path)
{
    QElapsedTimer timer;
    timer.start();
    jpeg.clear();
    int result = ErrFileTooLarge;
    QString size = "?";
    // Kilobytes to bytes in 64 bits; e.g. a window of 20,40 accepts 20480 to 40960 bytes.
    const qint64 maxBytes = qint64(kb.max) * 1024;
    const qint64 minBytes = qint64(kb.min) * 1024;
    int quality = 0;
    for (const int q : kLadder) {
        quality = q;
        std::vector<uchar> buf;
        if (!encode(img, q, buf)) {
            // An encoder that fails once fails at every quality; no empty file is written.
            result = ErrImageNotProduced;
            break;
        }
        const qint64 bytes = qint64(buf.size());
        // Too large, so the next lower quality is tried; if every step is too large, the loop ends
        // with ErrFileTooLarge still set.
        if (bytes > maxBytes)
            continue;
        if (bytes < minBytes) {
            result = ErrQuality;
        } else {
            jpeg = QByteArray(reinterpret_cast<const char *>(buf.data()), int(bytes));
            result = ErrOk;
            size = sizeText(quint32(bytes));
        }
        break;
    }
    qDebug().noquote().nospace() << "save file " << path << ", quality: " << quality << ", size: " << size
                                 << ", elapsed: " << timer.elapsed();
    return result;
}

int saveJpegWithFileSize(const cv::Mat &img, const QString &path, const Range &kb)
{
    QByteArray jpeg;
    const int result = encodeJpegWithFileSize(img, kb, jpeg, path);
    if (result != ErrOk)
        return result;
    if (!replaceFile(path, jpeg)) {
        qWarning() << "write file failed" << path;
        return ErrImageNotProduced;
    }
    return ErrOk;
}

bool setJpegDpi(const QString &path, int dpi)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QByteArray density = densityBytes(dpi);
    // Reading the header leaves the position at 18, so the seek back to 13 is needed; because of
    // short-circuiting, nothing is written to a file without a JFIF header.
    return hasJfifHead(file.read(18)) && file.seek(13) && file.write(density) == density.size() && file.flush();
}

bool setJpegDpi(QByteArray &jpeg, int dpi)
{
    if (!hasJfifHead(jpeg))
        return false;
    jpeg.replace(13, 5, densityBytes(dpi));
    return true;
}

} // namespace FW
