#include "orna/Core/FaceCenter/FaceCenter.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/FaceWorker.h"
#include "common/protocol/LogText.h"
#include "common/protocol/Package.h"
#include "kolv/Config/AppConfig.h"
#include "orna/Core/FaceCenter/FWFactory.h"
#include "orna/Core/Server/ConnLedger.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <opencv2/core/utility.hpp>

#include <exception>

namespace {

int silentCvError(int, const char *, const char *, const char *, int, void *)
{
    return 0;
}

// Keeps OpenCV from printing its errors; the exceptions are still raised.
class CvErrorGuard
{
public:
    CvErrorGuard() { previous = cv::redirectError(silentCvError, nullptr, &previousData); }
    ~CvErrorGuard() { cv::redirectError(previous, previousData); }

    static CvErrorGuard &instance()
    {
        static CvErrorGuard guard;
        return guard;
    }

private:
    cv::ErrorCallback previous = nullptr;
    void *previousData = nullptr;
};

FaceCenter::Clock &clockFn()
{
    static FaceCenter::Clock clock = [] { return QDateTime::currentDateTime(); };
    return clock;
}

// A request that threw is answered with an internal error; the photo <ImgDir>/<key>.jpg is removed
// only when writing it is that service's work (another service's photo under the key stays).
QByteArray failure(const SockPackage &pkg, const FaceWorker &worker)
{
    const QString imgDir = QCoreApplication::instance() ? qApp->property("ImgDir").toString() : QString();
    if (!imgDir.isEmpty() && worker.writesKeyPhoto())
        QFile::remove(QStringLiteral("%1/%2.jpg").arg(imgDir, pkg.key));
    return xpack::json_encode(StRepPackage(pkg.type, pkg.key, ErrImageNotProduced));
}

bool segGpuEnable()
{
    return CAppConfig::instance().getBool("App/SegGpuEnable", 0);
}

} // namespace

FaceCenter::FaceCenter() : QThread(nullptr)
{
    factory = new FWFactory(this);
    CvErrorGuard::instance();
    setObjectName(QStringLiteral("FkitThread"));
    moveToThread(this);
    lastReload = weeklyDue(clockFn()());
}

FaceCenter::~FaceCenter()
{
    if (isRunning()) {
        quit();
        wait();
    }
}

void FaceCenter::setClock(const Clock &clock)
{
    clockFn() = clock ? clock : Clock([] { return QDateTime::currentDateTime(); });
}

QDateTime FaceCenter::weeklyDue(const QDateTime &now)
{
    const QDate today = now.date();
    const QDate day = today.addDays(-((today.dayOfWeek() - Qt::Saturday + 7) % 7));
    QDateTime due = now;
    due.setDate(day);
    due.setTime(QTime(3, 0));
    if (due > now)
        due.setDate(day.addDays(-7));
    return due;
}

bool FaceCenter::isSafeKey(const QString &key)
{
    // \z, not $: "$" would also let a key end in a line feed.
    static const QRegularExpression re(QStringLiteral("\\A[A-Za-z0-9_-]{1,64}\\z"));
    return re.match(key).hasMatch();
}

void FaceCenter::run()
{
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, &FaceCenter::onTimeout);
    timer.start(60000);
    // The load just made stands for this week's reload.
    lastReload = weeklyDue(clockFn()());
    Fkit::load(segGpuEnable());
    exec();
    timer.stop();
    Fkit::unload();
}

void FaceCenter::onTimeout()
{
    const QDateTime now = clockFn()();
    // Once per due time: a late or early timeout neither misses nor repeats a week's reload.
    const QDateTime due = weeklyDue(now);
    // A clock set back past the last reload would otherwise stop the reloads until it catches up.
    if (lastReload.isValid() && lastReload > now)
        lastReload = due;
    if (lastReload.isValid() && due <= lastReload)
        return;
    lastReload = due;
    Fkit::reload(segGpuEnable());
}

QByteArray FaceCenter::serve(const SockPackage &pkg)
{
    if (!isSafeKey(pkg.key)) {
        qWarning() << "Invalid key" << logText(pkg.key);
        return xpack::json_encode(StRepPackage(pkg.type, pkg.key, ErrInvalidRequest));
    }
    FaceWorker *worker = factory->pull(pkg.type);
    QByteArray bytes;
    try {
        bytes = worker->work(pkg);
    } catch (const std::exception &e) {
        qCritical() << "work failed" << pkg.type << pkg.key << e.what();
        bytes = failure(pkg, *worker);
    } catch (...) {
        qCritical() << "work failed" << pkg.type << pkg.key;
        bytes = failure(pkg, *worker);
    }
    factory->push(worker);
    if (bytes.isEmpty())
        bytes = xpack::json_encode(StRepPackage(pkg.type, pkg.key, ErrInvalidRequest));
    return bytes;
}

void FaceCenter::work(const SockPackage &pkg, quint64 sock)
{
    ConnLedger &ledger = ConnLedger::instance();
    const qint64 bytes = pkg.data.size();
    if (!ledger.isOpen(sock)) {
        // Its reply could reach nobody.
        qInfo() << "Drop request of closed connection" << logText(pkg.type) << logText(pkg.key);
        ledger.done(sock, bytes);
        return;
    }
    const QByteArray reply = serve(pkg);
    ledger.done(sock, bytes);
    emit finish(reply, sock);
}
