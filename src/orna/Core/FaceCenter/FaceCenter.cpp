#include "orna/Core/FaceCenter/FaceCenter.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/FaceWorker.h"
#include "common/protocol/Package.h"
#include "kolv/Config/AppConfig.h"
#include "orna/Core/FaceCenter/FWFactory.h"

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

// A request that threw: its output photo is removed and it is answered with an internal error.
QByteArray failure(const SockPackage &pkg)
{
    const QString imgDir = QCoreApplication::instance() ? qApp->property("ImgDir").toString() : QString();
    if (!imgDir.isEmpty())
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
        qWarning() << "Invalid key" << pkg.key;
        return xpack::json_encode(StRepPackage(pkg.type, pkg.key, ErrInvalidRequest));
    }
    FaceWorker *worker = factory->pull(pkg.type);
    QByteArray bytes;
    try {
        bytes = worker->work(pkg);
    } catch (const std::exception &e) {
        qCritical() << "work failed" << pkg.type << pkg.key << e.what();
        bytes = failure(pkg);
    } catch (...) {
        qCritical() << "work failed" << pkg.type << pkg.key;
        bytes = failure(pkg);
    }
    factory->push(worker);
    if (bytes.isEmpty())
        bytes = xpack::json_encode(StRepPackage(pkg.type, pkg.key, ErrInvalidRequest));
    return bytes;
}

void FaceCenter::work(const SockPackage &pkg, quint64 sock)
{
    emit finish(serve(pkg), sock);
}
