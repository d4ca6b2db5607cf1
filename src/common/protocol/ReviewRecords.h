// Records of the "PhotoReview" and "PhotoDetect" services, spoken by the worker and the console alike.
#pragma once

#include "common/protocol/ErrorCode.h"
#include "common/protocol/Package.h"
#include "common/protocol/ServiceType.h"

#include <QMetaType>
#include <QString>
#include <xpack/json.h>

// The "data" object of a PhotoReview request; each field starts at the value given here.
struct StReq_PhotoReviewData {
    QString img;
    bool glasses = true;
    QString bgColor = QStringLiteral("#FFFFFF");
    bool detail = false;
    bool stretch = false;
    bool skipValidate = false;
    bool bBoxTmp = false;
    bool bSkipSegForce = false;

    // These names are the JSON member names that xpack writes and reads.
    XPACK(img, glasses, bgColor, detail, stretch, skipValidate, bBoxTmp, bSkipSegForce)
};

struct StReq_PhotoReview : StReqPackage {
    // Nested under "data", so the JSON reads {type, key, data:{...}}.
    StReq_PhotoReviewData data;

    // An empty key becomes a generated one.
    explicit StReq_PhotoReview(const QString &key = QString())
        : StReqPackage(QString::fromLatin1(ServiceType::PhotoReview), key)
    {
    }

    // Writes and reads the base's type and key, then data.
    XPACK_WITH_BASE(StReqPackage, data)
};

// The "data" object of a PhotoReview reply: three text fields.
struct StRep_PhotoReviewData {
    QString imgFile;
    QString srcFile;
    QString detail;

    XPACK(imgFile, srcFile, detail)
};

struct StRep_PhotoReview : StRepPackage {
    StRep_PhotoReviewData data;

    // The base constructor fills msg from code through setCode.
    explicit StRep_PhotoReview(const QString &key = QString(), int code = ErrOk)
        : StRepPackage(QString::fromLatin1(ServiceType::PhotoReview), key, code)
    {
    }

    // Adds the base's type, key, code and msg, so a reply reads {type, key, code, msg,
    // data:{...}}.
    XPACK_WITH_BASE(StRepPackage, data)
};

// The same first four fields as PhotoReview's data, with the same starting values.
struct StReq_PhotoDetectData {
    QString img;
    bool glasses = true;
    QString bgColor = QStringLiteral("#FFFFFF");
    bool detail = false;

    XPACK(img, glasses, bgColor, detail)
};

struct StReq_PhotoDetect : StReqPackage {
    StReq_PhotoDetectData data;

    // The type is always "PhotoDetect"; an empty key is generated by StReqPackage.
    explicit StReq_PhotoDetect(const QString &key = QString())
        : StReqPackage(QString::fromLatin1(ServiceType::PhotoDetect), key)
    {
    }

    XPACK_WITH_BASE(StReqPackage, data)
};

struct StRep_PhotoDetectData {
    QString detail;

    XPACK(detail)
};

// Beyond the envelope it carries only detail.
struct StRep_PhotoDetect : StRepPackage {
    StRep_PhotoDetectData data;

    explicit StRep_PhotoDetect(const QString &key = QString(), int code = ErrOk)
        : StRepPackage(QString::fromLatin1(ServiceType::PhotoDetect), key, code)
    {
    }

    XPACK_WITH_BASE(StRepPackage, data)
};

// For queued signals across threads (the console's worker channel).
Q_DECLARE_METATYPE(StReq_PhotoReview)
Q_DECLARE_METATYPE(StRep_PhotoReview)
Q_DECLARE_METATYPE(StReq_PhotoDetect)
Q_DECLARE_METATYPE(StRep_PhotoDetect)

// Registers the records above under their own names; safe to call more than once.
void registerReviewRecordTypes();
