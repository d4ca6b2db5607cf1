#pragma once

#include "common/protocol/SockPackage.h"

#include <QByteArray>
#include <QDateTime>
#include <QThread>

#include <functional>

class FWFactory;

// The face-analysis thread "FkitThread": the only caller of the kits. It loads them at start,
// reloads them every Saturday at 03:00, unloads them at the end and serves one request at a time.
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

signals:
    void finish(const QByteArray &data, quint64 sock);

public slots:
    void work(const SockPackage &pkg, quint64 sock);
    void onTimeout();

protected:
    void run() override;

private:
    QByteArray serve(const SockPackage &pkg);

    FWFactory *factory = nullptr;
    QDateTime lastReload; // the weekly due time already served
};
