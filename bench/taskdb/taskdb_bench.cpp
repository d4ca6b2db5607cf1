// Task results figures: for each row count, the time to store the rows in batches, the time to
// export the report, and the process's peak memory before and after the export (the export reads
// pages of 1000 rows and streams the sheet, so it adds nothing that grows with the row count; the
// peak before it grows by the task's results, which are kept in memory until the report is written).
// Usage: taskdb_bench [rows...]   (default 10000 100000 300000)
#include "kolv/TaskDB.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QVariant>

#include <cstdio>

namespace {

long peakKb()
{
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLong();
    return -1;
}

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    QList<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.append(QString(argv[i]).toInt());
    if (counts.isEmpty())
        counts = {10000, 100000, 300000};

    std::printf("%10s %12s %12s %14s %14s %12s\n", "rows", "insert ms", "export ms", "peak kB before",
                "peak kB after", "xlsx bytes");
    for (int count : counts) {
        QTemporaryDir dir;
        app.setProperty("TmpDir", dir.path());
        TaskDB db("1700000000");
        QElapsedTimer watch;
        watch.start();
        for (int i = 0; i < count; ++i)
            db.add({QString("IMG_%1.jpg").arg(i, 8, 10, QChar('0')), i % 4 != 0,
                    i % 4 ? QString() : QString("101,未检测到人脸 %1").arg(i)});
        db.commit();
        const qint64 insertMs = watch.elapsed();
        const long before = peakKb();
        const QString report = dir.path() + "/Result.xlsx";
        watch.restart();
        db.toXlsx(report);
        const qint64 exportMs = watch.elapsed();
        std::printf("%10d %12lld %12lld %14ld %14ld %12lld\n", count, static_cast<long long>(insertMs),
                    static_cast<long long>(exportMs), before, peakKb(),
                    static_cast<long long>(QFileInfo(report).size()));
    }
    return 0;
}
