#pragma once

#include "common/protocol/SockPackage.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QThread>

#include <functional>

class FWFactory;

// The face-analysis thread "FkitThread": the only caller of the kits. It loads them at start,
// reloads them every Saturday at 03:00, unloads them at the end and serves one request at a time.
// At the end only the request in hand finishes; the ones still waiting are dropped.
// The object itself stays in the thread that made it, so requests are queued and a closed
// connection's requests let go there while the face-analysis thread is busy with one.
class FaceCenter : public QThread
{
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    FaceCenter();
    ~FaceCenter() override;

    // Local time source of the weekly reload; tests put a scripted clock here.
    static void setClock(const Clock &clock);
    // The latest Saturday 03:00 local time that is not after now.
    static QDateTime weeklyDue(const QDateTime &now);

    // Keys become file names: only ^[A-Za-z0-9_-]{1,64}$ may pass.
    static bool isSafeKey(const QString &key);

    // One request's encoded reply, under the guard every request gets.
    QByteArray serve(const SockPackage &pkg);

signals:
    void finish(const QByteArray &data, quint64 sock);
    // A request is answered: what it held (Router::weigh) no longer waits on its connection.
    void done(quint64 sock, qint64 bytes);

public slots:
    // Queues the request; they are served one at a time in arrival order.
    void work(const SockPackage &pkg, quint64 sock);
    // Drops what a closed connection left waiting.
    void onClosed(quint64 sock);
    void onTimeout();

protected:
    void run() override;

private:
    struct Request
    {
        SockPackage pkg;
        quint64 sock = 0;
        qint64 weight = 0;
    };

    // Call with mutex held.
    void schedule();
    // Runs in the face-analysis thread.
    void next();

    FWFactory *factory = nullptr;
    QDateTime lastReload; // the weekly due time already served
    QMutex mutex;         // guards the three below
    QList<Request> queue;
    QObject *desk = nullptr; // lives in the face-analysis thread while it runs
    bool scheduled = false;
};
