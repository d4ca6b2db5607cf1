// The one reader of files named from outside (photos, the kits' model files, the settings files):
// opened without blocking and checked on the descriptor, so a FIFO, a device or a link swapped in
// never stalls or misleads the caller.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/types.h>

namespace FW {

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

// A file named from outside, read whole: opened without blocking (a FIFO without a writer or a
// device never stalls the caller) and checked on the descriptor, not the path, so a link swapped in
// between changes nothing. Only a regular file of at most maxBytes is read.
struct RegularFile
{
    enum Status { Ok, OpenFailed, NotRegular, TooLarge, ReadFailed };
    Status status = OpenFailed;
    int error = 0;     // errno of a failed open or read
    qint64 size = 0;   // from the descriptor: also for TooLarge and ReadFailed
    FileId id;         // likewise
    QByteArray bytes;  // Ok: what was there (a file cut short while read gives what it held)
};
RegularFile readRegularFile(const QString &path, qint64 maxBytes);

} // namespace FW
