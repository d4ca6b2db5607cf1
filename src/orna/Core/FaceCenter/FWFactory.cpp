#include "orna/Core/FaceCenter/FWFactory.h"

#include "common/FaceWorker/FWFeature.h"
#include "common/FaceWorker/FWFileValidate.h"
#include "common/FaceWorker/FWOutputCompliancePhoto.h"
#include "common/FaceWorker/FWPhotoAttributeDetection.h"
#include "common/FaceWorker/FWPhotoDetect.h"
#include "common/FaceWorker/FWPhotoReview.h"
#include "common/FaceWorker/FWSeg.h"
#include "common/FaceWorker/FaceWorker.h"
#include "common/FaceWorker/ReviewConfig.h"
#include "kolv/Config/AppConfig.h"
#include "orna/Core/FaceCenter/FWUnknownService.h"

#include <QCoreApplication>
#include <QDebug>

namespace {

FWFactory::Creator &creatorFn()
{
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
    // The photo services join this list as they are written.
    FaceWorker *review = nullptr;
    if (name == QLatin1String(ServiceType::PhotoReview))
        review = new FWPhotoReview();
    else if (name == QLatin1String(ServiceType::PhotoDetect))
        review = new FWPhotoDetect();
    else if (name == QLatin1String(ServiceType::PhotoAttributeDetection))
        review = new FWPhotoAttributeDetection();
    else if (name == QLatin1String(ServiceType::OutputCompliancePhoto))
        review = new FWOutputCompliancePhoto();
    if (review) {
        FW::ReviewConfig conf;
        FW::loadReviewConf(conf);
        review->setConfig(conf);
        return review;
    }
    if (name == QLatin1String(ServiceType::GetFeature))
        return new FWGetFeature();
    if (name == QLatin1String(ServiceType::CompFeature))
        return new FWCompFeature();
    if (name == QLatin1String(ServiceType::FileValidate))
        return new FWFileValidate();
    if (name == QLatin1String(ServiceType::Seg)) {
        auto *seg = new FWSeg();
        const QString imgDir = QCoreApplication::instance() ? qApp->property("ImgDir").toString() : QString();
        seg->setConfig(FWSeg::Settings{imgDir, QColor(CAppConfig::instance().getString("Bg/Color", QString()))});
        return seg;
    }
    return new FWUnknownService();
}
