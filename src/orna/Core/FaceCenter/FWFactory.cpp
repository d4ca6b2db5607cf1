/*
 * Hands out face workers by service name and keeps the idle ones for reuse: pull takes an idle
 * worker or creates one, and push files it back. The first pull of a name adds an empty list for
 * it, and that list is what lets push keep workers of that name. A new settings revision deletes
 * all idle workers.
 */
#include "orna/Core/FaceCenter/FWFactory.h"

#include "common/FaceWorker/FWServices.h"
#include "common/FaceWorker/FaceWorker.h"
#include "common/FaceWorker/ReviewConfig.h"
#include "kolv/Config/AppConfig.h"
#include "orna/Core/FaceCenter/FWUnknownService.h"

#include <QDebug>

namespace {

FWFactory::Creator &creatorFn()
{
    // An empty creator makes create fall through to the service table.
    static FWFactory::Creator creator;
    return creator;
}

} // namespace

void FWFactory::setCreator(const Creator &creator)
{
    creatorFn() = creator;
}

FWFactory::FWFactory(QObject *parent) : QObject(parent) {}

FWFactory::~FWFactory()
{
    for (auto &list : pool)
        qDeleteAll(list);
    pool.clear();
}

FaceWorker *FWFactory::pull(const QString &name)
{
    // Idle workers keep the settings of their creation: a kolv.ini changed on disk retires them.
    const quint64 revision = CAppConfig::instance().revision();
    if (revision != settingsRevision) {
        settingsRevision = revision;
        for (auto &list : pool) {
            qDeleteAll(list);
            list.clear();
        }
    }
    auto it = pool.find(name);
    if (it != pool.end()) {
        if (!it->isEmpty())
            return it->takeFirst();
        return create(name);
    }
    FaceWorker *worker = create(name);
    qDebug() << "create worker" << worker->name() << "for" << name;
    pool.insert(name, QList<FaceWorker *>());
    return worker;
}

void FWFactory::push(FaceWorker *worker)
{
    if (!worker)
        return;
    // Looked up by the worker's own name, which can differ from the requested one: an
    // FWUnknownService is named Unknown, so it is deleted unless Unknown was pulled.
    auto it = pool.find(worker->name());
    if (it != pool.end()) {
        it->append(worker);
        return;
    }
    qDebug() << "remove worker" << worker->name();
    delete worker;
}

FaceWorker *FWFactory::create(const QString &name)
{
    if (creatorFn()) {
        if (FaceWorker *worker = creatorFn()(name))
            return worker;
    }
    const FW::Service *service = FW::findService(name);
    if (!service)
        return new FWUnknownService();
    FaceWorker *worker = service->create();
    // Only services flagged reviewConfig get review settings, read anew for each worker.
    if (service->reviewConfig) {
        FW::ReviewConfig conf;
        FW::loadReviewConf(conf);
        worker->setConfig(conf);
    }
    return worker;
}
