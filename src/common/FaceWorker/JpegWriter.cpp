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

// The ladder, written into out; commit renames it over the path at once.
int saveLadder(const cv::Mat &img, ReplacingFile &out, const Range &kb, bool commit)
{
    QElapsedTimer timer;
    timer.start();
    int result = ErrFileTooLarge;
    QString size = "?";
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
        if (bytes > maxBytes)
            continue;
        if (bytes < minBytes) {
            result = ErrQuality;
        } else if (out.open() && out.write(reinterpret_cast<const char *>(buf.data()), bytes)
                   && (!commit || out.commit())) {
            result = ErrOk;
            size = sizeText(quint32(bytes));
        } else {
            qWarning() << "write file failed" << out.path();
            result = ErrImageNotProduced;
        }
        break;
    }
    qDebug().noquote().nospace() << "save file " << out.path() << ", quality: " << quality << ", size: " << size
                                 << ", elapsed: " << timer.elapsed();
    return result;
}

} // namespace

int saveJpegWithFileSize(const cv::Mat &img, const QString &path, const Range &kb)
{
    ReplacingFile out(path);
    return saveLadder(img, out, kb, true);
}

int saveJpegWithFileSize(const cv::Mat &img, ReplacingFile &out, const Range &kb)
{
    return saveLadder(img, out, kb, false);
}

bool setJpegDpi(const QString &path, int dpi)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    // SOI, APP0 and "JFIF\0": the encoder's layout; anything else is left as it is.
    const QByteArray head = file.read(18);
    if (head.size() < 18 || uchar(head[0]) != 0xFF || uchar(head[1]) != 0xD8 || uchar(head[2]) != 0xFF
        || uchar(head[3]) != 0xE0 || head.mid(6, 5) != QByteArray("JFIF\0", 5))
        return false;
    const char hi = char((dpi >> 8) & 0xFF);
    const char lo = char(dpi & 0xFF);
    const char density[5] = {1, hi, lo, hi, lo};
    return file.seek(13) && file.write(density, 5) == 5 && file.flush();
}

} // namespace FW
