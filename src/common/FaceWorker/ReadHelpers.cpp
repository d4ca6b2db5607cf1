/*
 * File checks made before the image library touches a path: a regular-file test, a guarded decode
 * that turns every exception into an empty image, device and inode identity, and an fopen probe
 * that a test may replace.
 */
#include "common/FaceWorker/ReadHelpers.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <exception>

#include <sys/stat.h>

namespace FW {

namespace {

StdioProbe &probeFn()
{
    static StdioProbe probe;
    return probe;
}

bool isRegular(const char *path)
{
    struct stat st;
    // stat follows links, so a link to a regular file passes; a missing path fails.
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

void setStdioProbe(const StdioProbe &probe)
{
    probeFn() = probe;
}

bool isRegularFile(const QString &path)
{
    return !path.isEmpty() && isRegular(QFile::encodeName(path).constData());
}

cv::Mat cvRead(const std::string &path, int flags)
{
    // Opening a FIFO or a device would block the face-analysis thread.
    if (!isRegular(path.c_str())) {
        qWarning("cv::imread failed\nnot a regular file: %s", path.c_str());
        return cv::Mat();
    }
    try {
        return cv::imread(path, flags);
    } catch (const cv::Exception &e) {
        qWarning("cv::imread failed\n%s", e.what());
    } catch (const std::exception &e) {
        qWarning("cv::imread failed\n%s", e.what());
    } catch (...) {
        qWarning("cv::imread failed");
    }
    return cv::Mat();
}

FileId fileId(const QString &path, bool follow)
{
    struct stat st;
    const QByteArray local = QFile::encodeName(path);
    FileId id;
    // lstat describes a link itself, stat the file it points to; on failure id stays invalid and
    // compares unequal to everything, itself included.
    if (!path.isEmpty() && (follow ? ::stat(local.constData(), &st) : ::lstat(local.constData(), &st)) == 0) {
        id.valid = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

bool isStdioReadable(const QString &path)
{
    const QByteArray local = QFile::encodeName(path);
    if (path.isEmpty() || !isRegular(local.constData()))
        return false;
    // The probe is consulted only after the regular-file test, so a test cannot make a FIFO or
    // folder look readable.
    if (probeFn())
        return probeFn()(path);
    FILE *f = std::fopen(local.constData(), "rb");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

QString tmpFileName(const QString &src, const QString &tmpDir)
{
    // The suffix keeps src's case; for a name without a dot it is empty, which leaves a trailing
    // dot.
    return QStringLiteral("%1/%2.%3")
        .arg(tmpDir, QString::number(QDateTime::currentMSecsSinceEpoch()), QFileInfo(src).suffix());
}

} // namespace FW
