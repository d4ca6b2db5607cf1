// Decompression bombs through the worker's socket: a JPEG of about 140 KB declaring 30000 x 30000
// pixels, and a real 10000 x 10000 grey PNG of about 100 KB, sent to every service that reads a
// photo. Prints each answer's code and time, and the worker's peak memory (VmHWM).
// Runs the worker without its models: the refusal comes before any analysis.
#include "HostileFiles.h"
#include "TestData.h"
#include "WorkerClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char **argv)
{
    QTemporaryDir sandbox(QDir::tempPath() + "/input-bench-XXXXXX");
    if (!sandbox.isValid())
        return 1;
    kolvtest::useSandbox(sandbox.path());
    QDir().mkpath(sandbox.filePath("bin"));
    QCoreApplication app(argc, argv);

    // The worker from a folder of its own without models, so it writes its own kolv.ini.
    const QString bin = sandbox.filePath("bin");
    for (const QString &name : QDir(QStringLiteral(KOLV_TEST_BIN_DIR)).entryList(QDir::Files))
        if (name == "grell" || name.endsWith(".so"))
            QFile::copy(QStringLiteral(KOLV_TEST_BIN_DIR "/") + name, bin + "/" + name);
    QFile::setPermissions(bin + "/grell", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    const struct {
        const char *name;
        QByteArray bytes;
    } bombs[] = {
        {"bomb.jpg", kolvtest::jpegDeclaring(30000, 30000)},
        {"bomb.png", kolvtest::greyPng(10000, 10000)},
    };
    QProcess worker;
    worker.setProgram(bin + "/grell");
    worker.setArguments({"--idx=1", "-c"});
    worker.setStandardOutputFile(QProcess::nullDevice());
    worker.start();
    kolvtest::WorkerClient client(-1, 30000);
    if (!worker.waitForStarted(5000) || !client.connect()) {
        std::fprintf(stderr, "worker did not start\n");
        return 1;
    }
    const char *services[] = {"PhotoReview", "PhotoDetect", "PhotoAttributeDetection", "OutputCompliancePhoto",
                              "Seg", "GetFeature", "FileValidate"};
    double worst = 0;
    for (const auto &b : bombs) {
        const QString path = sandbox.filePath(b.name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly) || f.write(b.bytes) != b.bytes.size())
            return 1;
        f.close();
        std::printf("%s, %d bytes:\n", b.name, b.bytes.size());
        for (const char *s : services) {
            QElapsedTimer t;
            t.start();
            const QJsonObject r = client.call(QJsonObject{{"type", s}, {"key", "bomb"},
                                                          {"data", QJsonObject{{"img", path}}}});
            const double ms = double(t.nsecsElapsed()) / 1e6;
            worst = std::max(worst, ms);
            std::printf("  %-24s code %3d  %8.1f ms\n", s, r.value("code").toInt(), ms);
        }
    }
    const QString hwm = kolvtest::procStatus(worker.processId(), "VmHWM:");
    std::printf("slowest answer %.1f ms; worker peak memory VmHWM %s\n", worst, qPrintable(hwm));
    client.send(kolvtest::request("Quit", "quit"));
    worker.waitForFinished(30000);
    return 0;
}
