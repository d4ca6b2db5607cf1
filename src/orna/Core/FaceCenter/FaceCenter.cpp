#include "orna/Core/FaceCenter/FaceCenter.h"

#include "common/FaceKit/Fkit.h"
#include "common/FaceWorker/FaceWorker.h"
#include "common/protocol/LogText.h"
#include "common/protocol/Package.h"
#include "kolv/Config/AppConfig.h"
#include "orna/Core/FaceCenter/FWFactory.h"
#include "orna/Core/Server/FreedMemory.h"
#include "orna/Core/Server/Router.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QMutexLocker>
#include <QRegularExpression>
#include <QTimer>

#include <opencv2/core/utility.hpp>

#include <algorithm>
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
    lastReload = weeklyDue(clockFn()());
}

FaceCenter::~FaceCenter()
{
    if (isRunning()) {
        requestInterruption(); // no further request starts
        // Take in what was still posted, to drop it with the rest.
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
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
    QObject here; // receives this thread's calls
    QTimer timer;
    connect(&timer, &QTimer::timeout, &here, [this] { onTimeout(); });
    timer.start(60000);
    // The load just made stands for this week's reload.
    lastReload = weeklyDue(clockFn()());
    Fkit::load(segGpuEnable());
    {
        QMutexLocker lock(&mutex);
        desk = &here;
        schedule(); // what came in during the load
    }
    exec();
    timer.stop();
    // The request in hand has finished.
    QList<Request> left;
    {
        QMutexLocker lock(&mutex);
        desk = nullptr;
        scheduled = false;
        left.swap(queue);
    }
    if (!left.isEmpty())
        qInfo() << "Drop" << left.size() << "queued requests at quit";
    left.clear();
    Fkit::unload();
}

void FaceCenter::onTimeout()
{
    if (isInterruptionRequested())
        return;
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
    const qint64 weight = Router::weigh(pkg);
    QMutexLocker lock(&mutex);
    queue.append(Request{pkg, sock, weight});
    schedule();
}

void FaceCenter::schedule()
{
    // Each request is served from an event of its own, so the stop that came in during the last
    // request is seen first.
    if (scheduled || queue.isEmpty() || !desk)
        return;
    scheduled = true;
    QMetaObject::invokeMethod(desk, [this] { next(); }, Qt::QueuedConnection);
}

void FaceCenter::next()
{
    Request req;
    {
        QMutexLocker lock(&mutex);
        scheduled = false;
        if (queue.isEmpty() || isInterruptionRequested())
            return; // stopping: run() drops what waits
        req = queue.takeFirst();
    }
    const QByteArray reply = serve(req.pkg);
    emit finish(reply, req.sock);
    emit done(req.sock, req.weight);
    QMutexLocker lock(&mutex);
    schedule();
}

void FaceCenter::onClosed(quint64 sock)
{
    // Their replies could reach nobody: let go at once, not when the face-analysis thread gets to them.
    QList<Request> gone;
    {
        QMutexLocker lock(&mutex);
        for (auto it = queue.begin(); it != queue.end();) {
            if (it->sock == sock) {
                gone.append(std::move(*it));
                it = queue.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (gone.isEmpty())
        return;
    qInfo() << "Drop" << gone.size() << "requests of closed connection" << sock;
    qint64 freed = 0;
    for (const Request &r : qAsConst(gone))
        freed += r.weight;
    gone.clear();
    returnFreedMemory(freed);
}
