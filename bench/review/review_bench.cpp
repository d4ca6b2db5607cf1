// Review figures through the real worker and its socket, over the labelled photos:
//   PhotoDetect on the photos as given and on finished photos (every check runs there),
//   PhotoReview without segmentation (forced skip) and with segmentation (runs that segmented),
//   median and 90th percentile, photos per second per core (worker CPU time), the worker's peak
//   memory (VmHWM) and the agreement of the console-style review verdicts with the labels.
// Usage: review_bench [rounds] [program folder ...]   (the workers run in a home and runtime folder of
//   their own). Given several program folders (each with grell, its kits, the runtime and model/), one
//   worker of each runs at once and every photo goes to each in turn, so their figures compare within
//   one run; the verdicts of the later ones are checked against the first's.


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
#include <memory>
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

// Equal files, or files of one length that differ only within one signature text (the 44 Base64
// characters of the Artist tag, whose random bytes differ from process to process).
bool sameApartFromSignature(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    int first = -1, last = -1;
    for (int i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    return first < 0 || last - first < 44;
}

// One worker under measurement and its figures.
struct Worker {
    QString bin;
    QString idx;
    QProcess proc;
    kolvtest::WorkerClient client{-1, 30000}; // waits for each reply as long as the worker stays
    qint64 pid = 0;
    QString logPath;
    double loadMs = 0;
    Series detectRaw{"PhotoDetect (photos as given)", {}};
    Series detectFull{"PhotoDetect (finished photos)", {}};
    Series reviewNoSeg{"PhotoReview, segmentation skipped", {}};
    Series reviewSeg{"PhotoReview that segmented", {}};
    Series reviewConsole{"PhotoReview as the console asks", {}};
    int agreeCode = 0, agreeDecision = 0, judged = 0;
    std::map<QString, int> verdicts;
    QString loadHwm, loadRss; // right after the models loaded
    QString hwm, rss;

    qint64 logSize() const { return QFileInfo(logPath).size(); }
    QByteArray logSince(qint64 from) const
    {
        QFile f(logPath);
        if (!f.open(QIODevice::ReadOnly) || !f.seek(from))
            return QByteArray();
        return f.readAll();
    }
    void timed(Series &s, const QJsonObject &req, QJsonObject &rep)
    {
        const double cpu0 = cpuSeconds(pid);
        QElapsedTimer t;
        t.start();
        rep = client.call(req);
        s.ms.push_back(double(t.nsecsElapsed()) / 1e6);
        s.cpu += cpuSeconds(pid) - cpu0;
    }
};

} // namespace

int main(int argc, char **argv)
{
    // A home, temp and runtime folder of our own, shared with the workers we start.
    QTemporaryDir sandbox(QDir::tempPath() + "/review-bench-XXXXXX");
    if (!sandbox.isValid()) {
        std::fprintf(stderr, "no temp folder\n");
        return 1;
    }
    kolvtest::useSandbox(sandbox.path());
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
    QStringList bins;
    for (int i = 2; i < argc; ++i)
        bins << QDir(QString::fromLocal8Bit(argv[i])).absolutePath();
    if (bins.isEmpty())
        bins << QStringLiteral(KOLV_TEST_BIN_DIR);

    for (const QString &bin : bins) {
        if (!kolvtest::modelsBuilt(bin)) {
            std::fprintf(stderr, "models missing in %s/model (run tools/models/build.sh)\n", qPrintable(bin));
            return 1;
        }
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

    const QString root = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + "/SELK/kolv";
    const QString imgDir = root + "/img";
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < bins.size(); ++i) {
        workers.emplace_back(new Worker);
        Worker &w = *workers.back();
        w.bin = bins[i];
        w.idx = QString::number(i + 1);
        w.logPath = root + "/log/grell-" + w.idx + ".log";
        w.proc.setProgram(w.bin + "/grell");
        w.proc.setArguments({"--idx=" + w.idx, "-c"});
        w.proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        w.proc.setStandardOutputFile(QProcess::nullDevice());
        QElapsedTimer startTimer;
        startTimer.start();
        w.proc.start();
        if (!w.proc.waitForStarted(5000) || !w.client.connect(w.idx)) {
            std::fprintf(stderr, "worker %s did not start\n", qPrintable(w.bin));
            return 1;
        }
        w.pid = w.proc.processId();
        // The first request waits for the models to load.
        w.client.call(QJsonObject{{"type", "PhotoDetect"}, {"key", "warm"}, {"data", QJsonObject{{"img", "/nonexistent"}}}});
        w.loadMs = double(startTimer.elapsed());
        w.loadHwm = kolvtest::procStatus(w.pid, "VmHWM:");
        w.loadRss = kolvtest::procStatus(w.pid, "VmRSS:");
    }

    int n = 0;
    for (int round = 0; round < rounds; ++round) {
        for (const Photo &p : photos) {
            const QString img = QStringLiteral(KOLV_TEST_PHOTOS_DIR "/") + p.file;
            ++n;
            for (auto &wp : workers) {
                Worker &w = *wp;
                QJsonObject rep;
                const QString k = QStringLiteral("w%1b%2").arg(w.idx).arg(n);

                w.timed(w.detectRaw, QJsonObject{{"type", "PhotoDetect"}, {"key", k + "d"},
                                                 {"data", QJsonObject{{"img", img}, {"bgColor", p.background}}}}, rep);

                // The console's request with the default settings, the skip of segmentation forced.
                QJsonObject data{{"img", img}, {"detail", true}, {"stretch", true}, {"glasses", true},
                                 {"bgColor", p.background}, {"skipValidate", true}, {"bSkipSegForce", true}};
                w.timed(w.reviewNoSeg, QJsonObject{{"type", "PhotoReview"}, {"key", k + "n"}, {"data", data}}, rep);

                // Against white, so that every photo that reaches the background step is segmented.
                data["bSkipSegForce"] = false;
                data["bgColor"] = QStringLiteral("#FFFFFF");
                const qint64 mark = w.logSize();
                Series tmp{"", {}};
                w.timed(tmp, QJsonObject{{"type", "PhotoReview"}, {"key", k + "s"}, {"data", data}}, rep);
                if (w.logSince(mark).contains(QByteArray("seg \"") + (k + "s").toUtf8() + "\"")) {
                    w.reviewSeg.ms.push_back(tmp.ms.front());
                    w.reviewSeg.cpu += tmp.cpu;
                }

                if (round > 0)
                    continue;
                // The verdict as the console asks for it, against the photo's own background colour.
                data["bgColor"] = p.background;
                data["skipValidate"] = false;
                w.timed(w.reviewConsole, QJsonObject{{"type", "PhotoReview"}, {"key", k + "c"}, {"data", data}}, rep);
                const int code = rep.value("code").toInt(-999);
                ++w.judged;
                w.agreeCode += p.accept.contains(code) ? 1 : 0;
                w.agreeDecision += ((code == 0) == (p.decision == QLatin1String("pass"))) ? 1 : 0;
                w.verdicts[p.file] = code;
                if (code == 0) {
                    w.timed(w.detectFull,
                            QJsonObject{{"type", "PhotoDetect"}, {"key", k + "f"},
                                        {"data", QJsonObject{{"img", imgDir + "/" + k + "c.jpg"}, {"bgColor", p.background}}}},
                            rep);
                }
            }
        }
    }

    for (auto &wp : workers) {
        Worker &w = *wp;
        w.hwm = kolvtest::procStatus(w.pid, "VmHWM:");
        w.rss = kolvtest::procStatus(w.pid, "VmRSS:");
        w.client.call(QJsonObject{{"type", "Quit"}, {"key", "q"}, {"data", QJsonObject()}});
        w.proc.waitForFinished(20000);
    }

    for (const auto &wp : workers) {
        const Worker &w = *wp;
        std::printf("review bench: %d photos x %d round(s), worker %s, start to first answer %.0f ms, %ld cores online\n",
                    int(photos.size()), rounds, qPrintable(w.bin), w.loadMs, sysconf(_SC_NPROCESSORS_ONLN));
        print(w.detectRaw);
        print(w.detectFull);
        print(w.reviewNoSeg);
        print(w.reviewSeg);
        print(w.reviewConsole);
        std::printf("worker peak memory VmHWM %s (VmRSS at end %s); after loading the models VmHWM %s, VmRSS %s\n",
                    qPrintable(w.hwm), qPrintable(w.rss), qPrintable(w.loadHwm), qPrintable(w.loadRss));
        std::printf("agreement with labels (console request, photo's own background colour): code in accept_codes %d/%d, "
                    "pass/reject %d/%d\n", w.agreeCode, w.judged, w.agreeDecision, w.judged);
        for (const Photo &p : photos) {
            const auto it = w.verdicts.find(p.file);
            const int code = it == w.verdicts.end() ? -999 : it->second;
            if (p.accept.contains(code))
                continue;
            std::printf("  differs: %s code %d, label %s accepts", qPrintable(p.file), code, qPrintable(p.decision));
            for (int c : p.accept)
                std::printf(" %d", c);
            std::printf("\n");
        }
        if (&w != workers.front().get()) {
            int same = 0;
            for (const auto &v : workers.front()->verdicts)
                same += w.verdicts.count(v.first) && w.verdicts.at(v.first) == v.second ? 1 : 0;
            std::printf("verdicts equal to the first worker's: %d/%d\n", same, int(workers.front()->verdicts.size()));
            // The photos written in the first round: each kind of review, photo by photo.
            int equal = 0, written = 0;
            for (int i = 0; i < photos.size(); ++i) {
                for (const char *kind : {"n", "s", "c"}) {
                    auto bytes = [&](const Worker &of) {
                        QFile f(QStringLiteral("%1/w%2b%3%4.jpg").arg(imgDir, of.idx).arg(i + 1).arg(kind));
                        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                    };
                    const QByteArray first = bytes(*workers.front()), mine = bytes(w);
                    if (first.isEmpty() && mine.isEmpty())
                        continue;
                    ++written;
                    equal += sameApartFromSignature(first, mine) ? 1 : 0;
                }
            }
            std::printf("output photos equal to the first worker's but for the signature's random text: %d/%d\n",
                        equal, written);
        }
        std::printf("\n");
    }
    return 0;
}
