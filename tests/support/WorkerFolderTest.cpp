/*
 * Copies the built worker and its shared libraries into a per-test temporary bin folder and
 * derives the worker's data paths, on which linkModels() and log() work afterwards. A failed
 * assertion here ends SetUp, so the test body does not run.
 */
#include "WorkerFolderTest.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace kolvtest {

void WorkerFolderTest::SetUp()
{
    ASSERT_TRUE(dir.isValid());
    const QDir src(QStringLiteral(KOLV_TEST_BIN_DIR));
    ASSERT_TRUE(src.exists("grell")) << "grell not built";
    binDir = dir.filePath("bin");
    QDir().mkpath(binDir);
    for (const QString &f : src.entryList({"grell", "*.so", "*.so.*"}, QDir::Files))
        ASSERT_TRUE(QFile::copy(src.filePath(f), binDir + "/" + f)) << f.toStdString();
    // Gives the copied executable the source's permissions, so it can still be started.
    QFile::setPermissions(binDir + "/grell", QFile::permissions(src.filePath("grell")));
    root = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv";
    imgDir = root + "/img";
}

bool WorkerFolderTest::linkModels()
{
    return QFile::link(QStringLiteral(KOLV_TEST_BIN_DIR "/model"), binDir + "/model");
}

QString WorkerFolderTest::log(const QString &idx) const
{
    QFile f(root + "/log/grell-" + idx + ".log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace kolvtest
