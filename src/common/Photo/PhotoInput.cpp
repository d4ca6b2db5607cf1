/*
 * Reads a photo file once into memory, checks the size and costs its header declares against the
 * decoding caps, and decodes it to a colour matrix, either in a child process or here with the
 * decoder's stderr sent to the log. open() fills the bytes that decode(), copyWhenUnopenable() and
 * exifData() all work on, and read() runs open() then decode(). A temporary copy is written only
 * when a stdio probe is set and reports the path unopenable, and the destructor removes it.
 * confineDecoder fixes the decoder's environment, re-executing the process where it was not
 * already set.
 */
#include "common/Photo/PhotoInput.h"

#include "common/Photo/DecodeApart.h"
#include "common/Photo/ImageHeader.h"
#include "common/protocol/ReplacingFile.h"
#include "common/Photo/StderrToLog.h"
#include "common/protocol/ErrorCode.h"
#include "common/protocol/LogText.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <opencv2/imgcodecs.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FW {

namespace {

StdioProbe &probeFn()
{
    // Function-local static: set by setStdioProbe and read by copyWhenUnopenable, which makes no
    // copy while it is empty.
    static StdioProbe probe;
    return probe;
}

} // namespace

QString tmpFileName(const QString &src, const QString &tmpDir)
{
    // Named from the current time in milliseconds plus the source's suffix, e.g.
    // tmpDir/1234567.jpg for a .jpg source.
    return QStringLiteral("%1/%2.%3")
        .arg(tmpDir, QString::number(QDateTime::currentMSecsSinceEpoch()), QFileInfo(src).suffix());
}

void confineDecoder(char **argv)
{
    const QByteArray cap = QByteArray::number(kMaxDecodePixels);
    // No folder for temporary files: a decoder that cannot read from memory fails instead of
    // writing the photo out.
    const struct {
        const char *name;
        const char *value;
    } vars[] = {{"OPENCV_IO_MAX_IMAGE_PIXELS", cap.constData()},
                {"OPENCV_TEMP_PATH", "/dev/null"},
                // The inference runtime's telemetry stays off whatever the user's environment says;
                // set here, before any thread exists, as setenv is not safe beside other threads.
                {"ORT_DISABLE_TELEMETRY", "1"}};
    // Stays true only if every variable already held exactly its value before this call overwrote
    // it.
    bool set = true;
    for (const auto &v : vars) {
        const char *const now = ::getenv(v.name);
        set = set && now && std::strcmp(now, v.value) == 0;
        ::setenv(v.name, v.value, 1);
    }
    // After execv the new process finds all three set and returns here, so it re-executes once at
    // most; a failed execv falls through with the values set in this process only.
    if (set)
        return;
    ::execv("/proc/self/exe", argv);
    // Still refused from the header.
    std::fprintf(stderr, "cannot confine the decoder: %s\n", std::strerror(errno));
}

void setStdioProbe(const StdioProbe &probe)
{
    probeFn() = probe;
}

PhotoInput::PhotoInput(const QString &path) : m_path(path) {}

PhotoInput::~PhotoInput()
{
    if (!m_copy.isEmpty()) {
        qDebug() << "remove tmp file" << m_copy;
        QFile::remove(m_copy);
    }
}

int PhotoInput::open()
{
    // Cleared first so a failed reopen leaves no bytes from an earlier one and decode() refuses.
    m_open = false;
    m_size = 0;
    m_bytes.clear();
    m_id = FileId();
    const RegularFile file = readRegularFile(m_path, kMaxPhotoBytes);
    switch (file.status) {
    case RegularFile::OpenFailed:
        // Only path-lookup errors count as a missing file; any other open error is an invalid
        // image.
        if (file.error == ENOENT || file.error == ENOTDIR || file.error == ELOOP || file.error == ENAMETOOLONG) {
            qWarning() << errorText(ErrFileMissing) << logText(m_path);
            return ErrFileMissing;
        }
        qWarning() << "open failed" << logText(m_path) << std::strerror(file.error);
        return ErrInvalidImage;
    case RegularFile::NotRegular:
        qWarning() << "not a regular file" << logText(m_path);
        return ErrInvalidImage;
    default:
        break;
    }
    // Size and id are kept even when the file is too large or its read failed.
    m_size = file.size;
    m_id = file.id;
    if (file.status == RegularFile::TooLarge) {
        qWarning() << "file too large" << logText(m_path) << file.size;
        return ErrInvalidImage;
    }
    if (file.status == RegularFile::ReadFailed) {
        qWarning() << "read failed" << logText(m_path) << std::strerror(file.error);
        return ErrInvalidImage;
    }
    m_bytes = file.bytes;
    m_open = true;
    return 0;
}

int PhotoInput::copyWhenUnopenable(const QString &tmpDir)
{
    // Success with nothing done unless the file is open, a probe is set and it reports the path
    // unopenable; the copy holds the bytes already read.
    if (!m_open || !probeFn() || probeFn()(m_path))
        return 0;
    const QString tmp = tmpFileName(m_path, tmpDir);
    if (!replaceFile(tmp, m_bytes)) {
        qWarning() << "Copy file failed from" << logText(m_path) << "to" << tmp;
        return ErrInvalidImage;
    }
    m_copy = tmp;
    qDebug() << "use tmp file" << tmp;
    return 0;
}

int PhotoInput::decode(cv::Mat &image) const
{
    image.release();
    if (!m_open)
        return ErrInvalidImage;
    const auto *data = reinterpret_cast<const unsigned char *>(m_bytes.constData());
    const ImageHeader header = readImageHeader(data, size_t(m_bytes.size()));
    if (!header.format) {
        qWarning() << "cv::imread failed" << logText(m_path) << "unknown image format";
        return ErrInvalidImage;
    }
    // Refused before anything is allocated for it.
    const std::string refusal = decodeRefusal(header);
    if (!refusal.empty()) {
        qWarning("%s", refusal.c_str());
        return ErrInvalidImage;
    }
    // The child is given the bytes and the header's width and height.
    if (decodingApart())
        return decodeInChild(data, size_t(m_bytes.size()), image, m_path, DecodeTrial::Decode, DecodeBounds(),
                             header.width, header.height);
    try {
        const StderrToLog warnings;
        // Wraps the read bytes without copying them; the const_cast only satisfies the
        // constructor's signature.
        const cv::Mat raw(1, m_bytes.size(), CV_8UC1, const_cast<unsigned char *>(data));
        image = cv::imdecode(raw, cv::IMREAD_COLOR);
    } catch (const cv::Exception &e) {
        qWarning("cv::imread failed\n%s", e.what());
    } catch (const std::exception &e) {
        qWarning("cv::imread failed\n%s", e.what());
    } catch (...) {
        qWarning("cv::imread failed");
    }
    // An exception leaves image as released above, so every failure ends here with
    // ErrInvalidImage.
    if (image.empty()) {
        image.release();
        qWarning() << "cv::imread failed" << logText(m_path);
        return ErrInvalidImage;
    }
    return 0;
}

QByteArray PhotoInput::exifData() const
{
    const Segment seg = jpegExifSegment(reinterpret_cast<const unsigned char *>(m_bytes.constData()),
                                        size_t(m_bytes.size()));
    if (seg.length == 0)
        return QByteArray();
    // Framed by start- and end-of-image markers so the segment stands as a JPEG of its own: a
    // 1000-byte segment yields 1004 bytes.
    return QByteArray("\xFF\xD8", 2) + m_bytes.mid(int(seg.offset), int(seg.length)) + QByteArray("\xFF\xD9", 2);
}

int PhotoInput::read(cv::Mat &image)
{
    const int code = open();
    // open()'s error code is returned unchanged, and decode() runs only after it succeeds.
    return code != 0 ? code : decode(image);
}

} // namespace FW
