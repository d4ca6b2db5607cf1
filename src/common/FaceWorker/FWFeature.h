/*
 * Request and reply records of the two feature services, each serialized by xpack as its base
 * package's fields plus a nested data object. GetFeature sends a photo path and gets hex feature
 * bytes back; CompFeature sends two such hex texts and gets a score text. The reply constructors
 * default to an empty key and ErrOk, so the worker passes the kit's code straight in.
 */
#pragma once

#include "common/FaceWorker/FaceWorker.h"
#include "common/protocol/Package.h"

#include <QString>
#include <xpack/json.h>

struct StReq_GetFeature : StReqPackage {
    struct Data {
        QString img; // path of the photo
        XPACK(img)
    } data;

    StReq_GetFeature() : StReqPackage(QString::fromLatin1(ServiceType::GetFeature)) {}

    XPACK_WITH_BASE(StReqPackage, data)
};

struct StRep_GetFeature : StRepPackage {
    struct Data {
        // Two hex digits per byte, so a feature of n bytes gives 2n characters.
        QString featureStr; // feature bytes as lowercase hex
        XPACK(featureStr)
    } data;

    explicit StRep_GetFeature(const QString &key = QString(), int code = ErrOk)
        : StRepPackage(QString::fromLatin1(ServiceType::GetFeature), key, code)
    {
    }

    XPACK_WITH_BASE(StRepPackage, data)
};

struct StReq_CompFeature : StReqPackage {
    struct Data {
        QString feature1; // hex, as GetFeature returns it
        QString feature2;
        XPACK(feature1, feature2)
    } data;

    StReq_CompFeature() : StReqPackage(QString::fromLatin1(ServiceType::CompFeature)) {}

    XPACK_WITH_BASE(StReqPackage, data)
};

struct StRep_CompFeature : StRepPackage {
    struct Data {
        // For example, 0.8734567 becomes "0.873457", while 1e-7 stays in exponent form as "1e-07".
        QString score; // 'g' format, 6 significant digits
        XPACK(score)
    } data;

    explicit StRep_CompFeature(const QString &key = QString(), int code = ErrOk)
        : StRepPackage(QString::fromLatin1(ServiceType::CompFeature), key, code)
    {
    }

    XPACK_WITH_BASE(StRepPackage, data)
};

// "GetFeature": the face feature of the first detected face of a photo.
class FWGetFeature : public FaceWorker
{
    Q_OBJECT
public:
    FWGetFeature();
    ~FWGetFeature() override;

    QByteArray work(const SockPackage &pkg) override;
    StRep_GetFeature work(const StReq_GetFeature &req);
};

// "CompFeature": the similarity of two features.
class FWCompFeature : public FaceWorker
{
    Q_OBJECT
public:
    FWCompFeature();
    ~FWCompFeature() override;

    QByteArray work(const SockPackage &pkg) override;
    StRep_CompFeature work(const StReq_CompFeature &req);
};
