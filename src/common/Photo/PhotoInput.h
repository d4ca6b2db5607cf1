// Reading a photo named in a request: the path is opened once and everything else (the temp copy,
// the decoding, the EXIF read) works from the bytes read through that one descriptor.
#pragma once

#include "common/Photo/ImageHeader.h"

#include <QByteArray>
#include <QString>

#include "common/protocol/RegularFile.h"

#include <opencv2/core.hpp>

#include <functional>

namespace FW {

// A photo file larger than this is not read into memory.
constexpr long long kMaxPhotoBytes = 256LL << 20;

// Holds the image library's own decoder to kMaxDecodePixels, gives it no folder for temporary
// files and turns the inference runtime's telemetry off. The library reads its cap from the
// environment when it is loaded, before main, so a process started without these starts its own
// program again (same arguments) with them, before any thread exists; returns only when that
// cannot be done. Call first in main, with main's argv.
void confineDecoder(char **argv);

// "<tmpDir>/<current ms since the epoch>.<suffix of src>".
QString tmpFileName(const QString &src, const QString &tmpDir);

// Test seam: when set, it answers whether the C runtime could open a path that was opened, and
// so whether a service that asks for one makes its temp copy. Unset, every opened path counts as
// openable.
using StdioProbe = std::function<bool(const QString &path)>;
void setStdioProbe(const StdioProbe &probe);

// One photo of one request. Removes its temp copy when it goes out of scope.
class PhotoInput
{
public:
    explicit PhotoInput(const QString &path);
    ~PhotoInput();
    PhotoInput(const PhotoInput &) = delete;
    PhotoInput &operator=(const PhotoInput &) = delete;

    // Opens the path without blocking (a FIFO or a device never stalls the caller), checks the
    // opened descriptor and reads the file. 0; 122 (ErrFileMissing) when nothing exists at the
    // path; 132 (ErrInvalidImage) for what is not a regular file, cannot be read or is larger than
    // kMaxPhotoBytes.
    int open();

    // After open: where the C runtime could not open the path (see setStdioProbe), writes the
    // bytes read into the file tmpFileName(path, tmpDir), replacing whatever stands there. 0, or
    // 132 when that write fails.
    int copyWhenUnopenable(const QString &tmpDir);

    // After open: decodes the bytes in colour (three channels, B, G, R) with the decoder of the
    // format the header names, in a child process when decodingApart() (see DecodeApart.h). A file
    // of no format named, or whose header exceeds a cap (see decodeRefusal), is refused before any
    // decoding. 0 or 132.
    int decode(cv::Mat &image) const;

    // After open: what the EXIF reader needs of a JPEG, its start marker, EXIF segment and end
    // marker; empty for files that are no JPEG or carry no EXIF segment.
    QByteArray exifData() const;

    // open and decode.
    int read(cv::Mat &image);

    const QString &path() const { return m_path; }
    const QByteArray &bytes() const { return m_bytes; }
    // File size from the opened descriptor, also when the file is too large to read; 0 before
    // open and when the path was no regular file.
    qint64 size() const { return m_size; }
    bool isOpen() const { return m_open; }
    // The file that was opened; invalid before open.
    const FileId &fileId() const { return m_id; }

private:
    QString m_path;
    QString m_copy;
    QByteArray m_bytes;
    qint64 m_size = 0;
    bool m_open = false;
    FileId m_id;
};

} // namespace FW
