// Batch figures of the console over the real worker: one folder task through the main window (in this
// process, offscreen) and the worker that its channel starts from a private copy of the program folder.
// Prints the photos per minute (whole task, and without the first photo, which waits for the worker's
// start and model load), the slowest photo, and the peak memory (VmHWM) of the console and the worker.
// Usage: batch_bench [photo folder]   (default: the labelled photos; runs in a home of its own)

#include "E2EUtil.h"
#include "KolvResources.h"
#include "MainWindow.h"
#include "kolv/Config/AppConfig.h"
#include "kolv/Config/UserConfig.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

void setUpEnvironment(const QString &dir)
{
    // Nothing of the operator's own work root or runtime folder is touched.
    for (const char *sub : {"home", "tmp", "run"})
        QDir().mkpath(dir + "/" + sub);
    QFile::setPermissions(dir + "/run", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("HOME", (dir + "/home").toLocal8Bit());
    qputenv("TMPDIR", (dir + "/tmp").toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", (dir + "/run").toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (dir + "/home/.config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", (dir + "/home/.local/share").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (dir + "/home/.cache").toLocal8Bit());
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

double mb(long kb)
{
    return kb < 0 ? -1.0 : kb / 1024.0;
}

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir scratch(QDir::tempPath() + "/batch-bench.XXXXXX");
    if (!scratch.isValid()) {
        std::fprintf(stderr, "cannot make a scratch folder\n");
        return 1;
    }
    setUpEnvironment(scratch.path());

    QApplication app(argc, argv);
    kolvInitResources();
    app.setQuitOnLastWindowClosed(false);

    const QString bin = QStringLiteral(KOLV_TEST_BIN_DIR);
    const QString photoDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(KOLV_TEST_PHOTOS_DIR);
    if (!kolvtest::modelsBuilt(bin)) {
        std::fprintf(stderr, "models missing in %s/model (run tools/models/build.sh)\n", qPrintable(bin));
        return 1;
    }
    const QString binCopy = scratch.path() + "/bin";
    const QString err = e2e::copyBin(bin, binCopy);
    if (!err.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(err));
        return 1;
    }

    // The folder is reviewed from a copy, so the operator's photos never move.
    const QString photos = scratch.path() + "/photos";
    QDir().mkpath(photos);
    int count = 0;
    for (const QString &f : QDir(photoDir).entryList({"*.png", "*.jpg", "*.jpeg"}, QDir::Files, QDir::Name)) {
        if (QFile::copy(photoDir + "/" + f, photos + "/" + f))
            ++count;
    }
    if (count == 0) {
        std::fprintf(stderr, "no photos in %s\n", qPrintable(photoDir));
        return 1;
    }

    const QString root = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv";
    QDir().mkpath(root + "/img");
    app.setProperty("TmpDir", root);
    app.setProperty("ImgDir", root + "/img");
    app.setProperty("IsMulti", true);
    CAppConfig::instance().init(scratch.path() + "/kolv.ini");
    CUserConfig::instance().init(root + "/user.ini");
    CUserConfig::instance().set("User/OutPutDir", scratch.path() + "/out");

    auto win = std::make_unique<MainWindow>(nullptr, binCopy + "/grell");
    win->show();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();

    // Each request goes out right after the reply of the photo before it.
    std::vector<qint64> sentAt;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(win.get(), &MainWindow::requestPhotoReview,
                     [&](const StReq_PhotoReview &) { sentAt.push_back(clock.elapsed()); });
    // The worker's peak is read while it lives; it quits with the window.
    long workerPeak = -1;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (pid_t pid : e2e::processesOf(binCopy + "/grell"))
            workerPeak = std::max(workerPeak, e2e::statusKb(pid, "VmHWM"));
    });
    poll.start(200);

    win->setBusy(true);
    win->doMany(photos, QString());
    win->setBusy(false);
    const qint64 total = clock.elapsed();
    for (pid_t pid : e2e::processesOf(binCopy + "/grell"))
        workerPeak = std::max(workerPeak, e2e::statusKb(pid, "VmHWM"));
    poll.stop();
    const long consolePeak = e2e::statusKb(::getpid(), "VmHWM");

    const int reviewed = int(sentAt.size());
    qint64 slowest = 0;
    for (int i = 0; i < reviewed; ++i) {
        const qint64 end = i + 1 < reviewed ? sentAt[size_t(i) + 1] : total;
        slowest = std::max(slowest, end - sentAt[size_t(i)]);
    }
    int filed = 0;
    const QDir out(scratch.path() + "/out");
    for (const QString &task : out.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        filed += QDir(out.filePath(task) + "/Success").entryList(QDir::Files).size();

    std::printf("batch folder            %s\n", qPrintable(photoDir));
    std::printf("photos reviewed         %d of %d (passed %d)\n", reviewed, count, filed);
    std::printf("task time               %.1f s (including report export)\n", total / 1000.0);
    if (reviewed > 0 && total > 0)
        std::printf("throughput              %.1f photos/min\n", reviewed * 60000.0 / total);
    if (reviewed > 1 && total > sentAt[1])
        std::printf("throughput, warm worker %.1f photos/min (first photo %.1f s: worker start and model load)\n",
                    (reviewed - 1) * 60000.0 / (total - sentAt[1]), sentAt[1] / 1000.0);
    std::printf("slowest photo           %.1f s\n", slowest / 1000.0);
    std::printf("console peak memory     %.1f MB (VmHWM of this process, the console's window and task code)\n",
                mb(consolePeak));
    std::printf("worker peak memory      %.1f MB (VmHWM of grell)\n", mb(workerPeak));

    win.reset();
    // The worker quits on the channel's "Quit"; never leave one behind.
    QElapsedTimer w;
    w.start();
    while (!e2e::processesOf(binCopy + "/grell").isEmpty() && w.elapsed() < 30000)
        QThread::msleep(100);
    e2e::killCopies(binCopy);
    return reviewed == count ? 0 : 1;
}
