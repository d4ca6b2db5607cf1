#pragma once

#include "common/FaceWorker/FaceWorker.h"
#include "common/protocol/Package.h"

#include <QColor>
#include <QString>
#include <xpack/json.h>

struct StReq_Seg : StReqPackage {
    struct Data {
        QString img;                                 // path of the photo
        QString bgColor = QStringLiteral("#FFFFFF"); // any colour name QColor accepts
        XPACK(img, bgColor)
    } data;

    StReq_Seg() : StReqPackage(QString::fromLatin1(ServiceType::Seg)) {}

    XPACK_WITH_BASE(StReqPackage, data)
};

struct StRep_Seg : StRepPackage {
    struct Data {
        QString imgFile; // the written file on success, the request's img on failure
        XPACK(imgFile)
    } data;

    explicit StRep_Seg(const QString &key = QString(), int code = ErrOk)
        : StRepPackage(QString::fromLatin1(ServiceType::Seg), key, code)
    {
    }

    XPACK_WITH_BASE(StRepPackage, data)
};

// "Seg": replaces the background of a photo by a plain colour and writes "<imgDir>/<key>.jpg".
class FWSeg : public FaceWorker
{
    Q_OBJECT
public:
    struct Settings {
        QString imgDir; // folder of the output files
        QColor color;   // starting colour; every request replaces it
    };

    FWSeg();
    ~FWSeg() override;

    using FaceWorker::setConfig;
    void setConfig(const Settings &settings);
    const Settings &settings() const { return m_settings; }

    QByteArray work(const SockPackage &pkg) override;
    bool writesKeyPhoto() const override { return true; }
    StRep_Seg work(const StReq_Seg &req);

private:
    Settings m_settings;
};
