#pragma once

#include "common/FaceWorker/FaceWorker.h"
#include "common/FaceWorker/ReviewConfig.h"
#include "common/protocol/Package.h"

#include <QByteArray>
#include <QString>
#include <QVariantHash>
#include <xpack/json.h>

// Its data is read as a free map, so a request may carry any of the override keys.
struct StReq_OutputCompliancePhoto : StReqPackage {
    QVariantHash data; // the whole "data" object, "img" included
    QString img;       // data "img"

    StReq_OutputCompliancePhoto() : StReqPackage(QString::fromLatin1(ServiceType::OutputCompliancePhoto)) {}

    // False when the bytes are no JSON document or "data" has no "img".
    bool fromJson(const QByteArray &bytes);
    // From the request's "data" already read as a free map; false when it has no "img".
    bool fromMap(const QVariantHash &data);
    QByteArray toJson() const;
};

struct StRep_OutputCompliancePhoto : StRepPackage {
    struct Data {
        QString imgFile; // the written photo on success, the request's img on failure
        QString detail;  // the review's reason text
        XPACK(imgFile, detail)
    } data;

    explicit StRep_OutputCompliancePhoto(const QString &key = QString(), int code = ErrOk)
        : StRepPackage(QString::fromLatin1(ServiceType::OutputCompliancePhoto), key, code)
    {
    }

    XPACK_WITH_BASE(StRepPackage, data)
};

// "OutputCompliancePhoto": the review in detail mode on a per-request copy of the configuration
// with the request's overrides.
class FWOutputCompliancePhoto : public ReviewFaceWorker
{
    Q_OBJECT
public:
    FWOutputCompliancePhoto();
    ~FWOutputCompliancePhoto() override;

    QByteArray work(const SockPackage &pkg) override;
    bool writesKeyPhoto() const override { return true; }
    StRep_OutputCompliancePhoto work(const StReq_OutputCompliancePhoto &req);

    // Applies the request's override fields to conf in the order of the review's setting table; false
    // (conf then partly changed) when a size or threshold lies outside sane bounds, or a range is one
    // that no photo of the target size can meet.
    static bool applyOverrides(const QVariantHash &data, FW::ReviewConfig &conf);
};
