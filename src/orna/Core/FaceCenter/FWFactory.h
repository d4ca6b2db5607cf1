#pragma once

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

class FaceWorker;

// Pool of face workers, one list of idle workers per service name.
class FWFactory : public QObject
{
    Q_OBJECT
public:
    explicit FWFactory(QObject *parent = nullptr);
    ~FWFactory() override;

    // A worker for the name, never null; it belongs to the caller until push.
    FaceWorker *pull(const QString &name);
    // Puts the worker back under its own name, or deletes it when that name has no list.
    void push(FaceWorker *worker);
    // A new worker for the name from the service table (FW::services); an unknown name gets FWUnknownService.
    static FaceWorker *create(const QString &name);

    // Tests put workers of their own in front of the service list; null falls through to it.
    using Creator = std::function<FaceWorker *(const QString &name)>;
    static void setCreator(const Creator &creator);

private:
    QHash<QString, QList<FaceWorker *>> pool;
    quint64 settingsRevision = 0;
};
