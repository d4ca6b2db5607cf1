/*
 * Builds the table of photo services that the router and the worker factory read, and looks up a
 * row by its type string. Most rows create their worker by plain default construction. The Seg row
 * uses its own maker, so that its worker starts with the application's output folder and the
 * configured colour. The table is a function-local static built on first use, so the pointers
 * findService returns into it stay valid.
 */
#include "common/FaceWorker/FWServices.h"

#include "common/FaceWorker/FWFeature.h"
#include "common/FaceWorker/FWFileValidate.h"
#include "common/FaceWorker/FWOutputCompliancePhoto.h"
#include "common/FaceWorker/FWPhotoAttributeDetection.h"
#include "common/FaceWorker/FWPhotoDetect.h"
#include "common/FaceWorker/FWPhotoReview.h"
#include "common/FaceWorker/FWSeg.h"
#include "common/protocol/ServiceType.h"
#include "kolv/Config/AppConfig.h"

#include <QColor>
#include <QCoreApplication>

namespace FW {

namespace {

template <class Worker>
FaceWorker *make()
{
    return new Worker();
}

// Output folder from the application, starting colour from Bg/Color.
FaceWorker *makeSeg()
{
    auto *seg = new FWSeg();
    // Without an application object there is no ImgDir property, so the folder stays empty.
    const QString imgDir = QCoreApplication::instance() ? qApp->property("ImgDir").toString() : QString();
    seg->setConfig(FWSeg::Settings{imgDir, QColor(CAppConfig::instance().getString("Bg/Color", QString()))});
    return seg;
}

} // namespace

const QVector<Service> &services()
{
    static const QVector<Service> table = {
        {ServiceType::PhotoReview, &make<FWPhotoReview>, true},
        {ServiceType::GetFeature, &make<FWGetFeature>, false},
        {ServiceType::CompFeature, &make<FWCompFeature>, false},
        {ServiceType::FileValidate, &make<FWFileValidate>, false},
        {ServiceType::Seg, &makeSeg, false},
        {ServiceType::PhotoDetect, &make<FWPhotoDetect>, true},
        {ServiceType::PhotoAttributeDetection, &make<FWPhotoAttributeDetection>, true},
        {ServiceType::OutputCompliancePhoto, &make<FWOutputCompliancePhoto>, true, true},
    };
    return table;
}

const Service *findService(const QString &type)
{
    for (const Service &s : services()) {
        if (type == QLatin1String(s.type))
            return &s;
    }
    return nullptr;
}

} // namespace FW
