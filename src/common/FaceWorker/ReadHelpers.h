#pragma once

#include <QString>

#include <opencv2/core.hpp>

#include <functional>
#include <string>

#include <sys/types.h>

namespace FW {

// Decodes the file with the image library's reader; an empty image on any failure. Paths that
// are not regular files (FIFOs, devices, folders) are refused before anything opens them.
cv::Mat cvRead(const std::string &path, int flags);

// True when fopen(path, "rb") works on the local 8-bit form of the path, i.e. the image library
// can open it too. A path that is not a regular file is never opened and gives false.
bool isStdioReadable(const QString &path);

// "<tmpDir>/<current ms since the epoch>.<suffix of src>".
QString tmpFileName(const QString &src, const QString &tmpDir);

// Identity of the file behind a path; with follow false a link is a file of its own (an output
// path is never followed). Equal only when both files exist.
struct FileId
{
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;

    bool operator==(const FileId &o) const { return valid && o.valid && dev == o.dev && ino == o.ino; }
};
FileId fileId(const QString &path, bool follow);

// True when path names a regular file (following links); never opens it.
bool isRegularFile(const QString &path);

// Test seam: when set, isStdioReadable answers with this function for regular files.
using StdioProbe = std::function<bool(const QString &path)>;
void setStdioProbe(const StdioProbe &probe);

} // namespace FW
