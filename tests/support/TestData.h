// The labelled photos and the built kit models.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace kolvtest {

// The program folder of the build (KOLV_TEST_BIN_DIR) and the labelled photos (KOLV_TEST_PHOTOS_DIR).
QString binDir();
QString photosDir();

// A labelled photo by file name.
QString photo(const QString &name);

// Whether both kits' models are in bin's model folder (tools/models/build.sh makes them).
bool modelsBuilt(const QString &bin = binDir());

// One row of manifest.csv.
struct Photo {
    QString file;
    QString decision;   // pass, reject, "reject (unreadable)"
    QString background; // "#RRGGBB" when known, else empty
    QList<int> accept;  // the codes the label accepts
};

// The fields of one CSV line (double quotes quote, "" is a quote).
QStringList csvFields(const QString &line);

// The rows of <dir>/manifest.csv; empty when it cannot be read.
QList<Photo> manifest(const QString &dir = photosDir());

// Makes home, tmp and run below folder and points HOME, TMPDIR and XDG_RUNTIME_DIR at them, so a
// bench and the worker it starts share folders of their own. Call before the application object.
void useSandbox(const QString &folder);

// A field of /proc/<pid>/status ("VmHWM:", "VmRSS:", ...), trimmed; empty when there is none.
QString procStatus(qint64 pid, const char *key);

// Whether a process has ended: gone, or a zombie no longer running.
bool processEnded(qint64 pid);

// A memory field of /proc/<pid>/status in kB; 0 when there is none.
qint64 procKb(qint64 pid, const char *key);

// Resets the process's peak memory (VmHWM) to its present memory (VmRSS); returns that in kB.
qint64 resetPeak(qint64 pid);

} // namespace kolvtest
