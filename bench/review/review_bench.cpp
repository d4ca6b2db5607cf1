// Review figures through the real worker and its socket, over the labelled photos:
//   PhotoDetect on the photos as given and on finished photos (every check runs there),
//   PhotoReview without segmentation (forced skip) and with segmentation (runs that segmented),
//   median and 90th percentile, photos per second per core (worker CPU time), the worker's peak
//   memory (VmHWM) and the agreement of the console-style review verdicts with the labels.
// Usage: review_bench [rounds]   (the worker runs in a home and runtime folder of its own)

#include "TestData.h"
#include "WorkerClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include <unistd.h>

namespace {

using kolvtest::Photo;

// utime + stime of a process in seconds.
double cpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray s = f.readAll();
    const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    // After the command: state is field 3, utime 14, stime 15 (1-based over the whole line).
    const double ticks = fields.value(11).toDouble() + fields.value(12).toDouble();
    return ticks / double(sysconf(_SC_CLK_TCK));
}

struct Series {
    const char *name;
    std::vector<double> ms;
    double cpu = 0; // worker CPU seconds spent on these requests
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const double pos = p * double(v.size() - 1);
    const size_t lo = size_t(pos);
    const size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (pos - double(lo));
}

void print(const Series &s)
{
    if (s.ms.empty()) {
        std::printf("%-34s      n=0\n", s.name);
        return;
    }
    double total = 0;
    for (double m : s.ms)
        total += m;
    const double perCore = s.cpu > 0 ? double(s.ms.size()) / s.cpu : 0;
    std::printf("%-34s n=%-4zu median %8.1f ms   p90 %8.1f ms   mean %8.1f ms   %6.2f photos/s/core\n", s.name,
                s.ms.size(), percentile(s.ms, 0.5), percentile(s.ms, 0.9), total / double(s.ms.size()), perCore);
}

} // namespace

int main(int argc, char **argv)
{
    // A home, temp and runtime folder of our own, shared with the worker we start.
    QTemporaryDir sandbox(QDir::tempPath() + "/review-bench-XXXXXX");
    if (!sandbox.isValid()) {
        std::fprintf(stderr, "no temp folder\n");
        return 1;
    }
    kolvtest::useSandbox(sandbox.path());
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 1;

    const QString bin = QStringLiteral(KOLV_TEST_BIN_DIR);
    if (!kolvtest::modelsBuilt(bin)) {
        std::fprintf(stderr, "models missing in %s/model (run tools/models/build.sh)\n", qPrintable(bin));
        return 1;
    }
    QList<Photo> photos = kolvtest::manifest();
    for (Photo &p : photos) {
        if (p.background.isEmpty())
            p.background = QStringLiteral("#FFFFFF");
    }
    if (photos.isEmpty()) {
        std::fprintf(stderr, "manifest.csv not readable\n");
        return 1;
    }

    QProcess worker;
    worker.setProgram(bin + "/grell");
    worker.setArguments({"--idx=1", "-c"});
    worker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    worker.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer startTimer;
    startTimer.start();
    worker.start();
    // Waits for each reply as long as the worker stays.
    kolvtest::WorkerClient client(-1, 30000);
    if (!worker.waitForStarted(5000) || !client.connect()) {
        std::fprintf(stderr, "worker did not start\n");
        return 1;
    }
    const qint64 pid = worker.processId();
    const QString root = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv";
    const QString imgDir = root + "/img";
    const QString logPath = root + "/log/grell-1.log";

    // The first request waits for the models to load.
    client.call(QJsonObject{{"type", "PhotoDetect"}, {"key", "warm"}, {"data", QJsonObject{{"img", "/nonexistent"}}}});
    const double loadMs = double(startTimer.elapsed());

    auto logSize = [&] { return QFileInfo(logPath).size(); };
    auto logSince = [&](qint64 from) {
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(from))
            return QByteArray();
        return f.readAll();
    };

    Series detectRaw{"PhotoDetect (photos as given)", {}};
    Series detectFull{"PhotoDetect (finished photos)", {}};
    Series reviewNoSeg{"PhotoReview, segmentation skipped", {}};
    Series reviewSeg{"PhotoReview that segmented", {}};
    Series reviewConsole{"PhotoReview as the console asks", {}};
    int agreeCode = 0, agreeDecision = 0, judged = 0;
    std::map<QString, int> verdicts;

    auto timed = [&](Series &s, const QJsonObject &req, QJsonObject &rep) {
        const double cpu0 = cpuSeconds(pid);
        QElapsedTimer t;
        t.start();
        rep = client.call(req);
        s.ms.push_back(double(t.nsecsElapsed()) / 1e6);
        s.cpu += cpuSeconds(pid) - cpu0;
    };

    int n = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const Photo &p : photos) {
            const QString img = QStringLiteral(KOLV_TEST_PHOTOS_DIR "/") + p.file;
            QJsonObject rep;
            const QString k = QStringLiteral("b%1").arg(++n);

            timed(detectRaw, QJsonObject{{"type", "PhotoDetect"}, {"key", k + "d"},
                                         {"data", QJsonObject{{"img", img}, {"bgColor", p.background}}}}, rep);

            // The console's request with the default settings, the skip of segmentation forced.
            QJsonObject data{{"img", img}, {"detail", true}, {"stretch", true}, {"glasses", true},
                             {"bgColor", p.background}, {"skipValidate", true}, {"bSkipSegForce", true}};
            timed(reviewNoSeg, QJsonObject{{"type", "PhotoReview"}, {"key", k + "n"}, {"data", data}}, rep);

            // Against white, so that every photo that reaches the background step is segmented.
            data["bSkipSegForce"] = false;
            data["bgColor"] = QStringLiteral("#FFFFFF");
            const qint64 mark = logSize();
            Series tmp{"", {}};
            timed(tmp, QJsonObject{{"type", "PhotoReview"}, {"key", k + "s"}, {"data", data}}, rep);
            if (logSince(mark).contains(QByteArray("seg \"") + (k + "s").toUtf8() + "\"")) {
                reviewSeg.ms.push_back(tmp.ms.front());
                reviewSeg.cpu += tmp.cpu;
            }

            if (round > 0)
                continue;
            // The verdict as the console asks for it, against the photo's own background colour.
            data["bgColor"] = p.background;
            data["skipValidate"] = false;
            timed(reviewConsole, QJsonObject{{"type", "PhotoReview"}, {"key", k + "c"}, {"data", data}}, rep);
            const int code = rep.value("code").toInt(-999);
            ++judged;
            agreeCode += p.accept.contains(code) ? 1 : 0;
            agreeDecision += ((code == 0) == (p.decision == QLatin1String("pass"))) ? 1 : 0;
            verdicts[p.file] = code;
            if (code == 0) {
                timed(detectFull,
                      QJsonObject{{"type", "PhotoDetect"}, {"key", k + "f"},
                                  {"data", QJsonObject{{"img", imgDir + "/" + k + "c.jpg"}, {"bgColor", p.background}}}},
                      rep);
            }
        }
    }

    const QString hwm = kolvtest::procStatus(pid, "VmHWM:");
    const QString rss = kolvtest::procStatus(pid, "VmRSS:");
    client.call(QJsonObject{{"type", "Quit"}, {"key", "q"}, {"data", QJsonObject()}});
    worker.waitForFinished(20000);

    std::printf("review bench: %d photos x %d round(s), worker start to first answer %.0f ms, %ld cores online\n",
                int(photos.size()), rounds, loadMs, sysconf(_SC_NPROCESSORS_ONLN));
    print(detectRaw);
    print(detectFull);
    print(reviewNoSeg);
    print(reviewSeg);
    print(reviewConsole);
    std::printf("worker peak memory VmHWM %s (VmRSS at end %s)\n", qPrintable(hwm), qPrintable(rss));
    std::printf("agreement with labels (console request, photo's own background colour): code in accept_codes %d/%d, "
                "pass/reject %d/%d\n", agreeCode, judged, agreeDecision, judged);
    for (const Photo &p : photos) {
        const int code = verdicts[p.file];
        if (!p.accept.contains(code))
            std::printf("  differs: %s code %d, label %s accepts", qPrintable(p.file), code, qPrintable(p.decision));
        else
            continue;
        for (int c : p.accept)
            std::printf(" %d", c);
        std::printf("\n");
    }
    return 0;
}
