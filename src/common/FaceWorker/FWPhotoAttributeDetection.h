#pragma once

#include "common/FaceWorker/FaceWorker.h"
#include "common/FaceWorker/ReviewConfig.h"
#include "common/protocol/Package.h"

#include <QString>
#include <xpack/json.h>

struct StReq_PhotoAttributeDetection : StReqPackage {
    struct Data {
        QString img; // path of the photo
        XPACK(img)
    } data;

    StReq_PhotoAttributeDetection() : StReqPackage(QString::fromLatin1(ServiceType::PhotoAttributeDetection)) {}

    XPACK_WITH_BASE(StReqPackage, data)
};

struct StRep_PhotoAttributeDetection : StRepPackage {
    struct Data {
        QString format;      // suffix of the file name, case kept
        int imageHeight = 0;
        int imageWidth = 0;
        int bodyTop = 0;     // top of the person's silhouette
        int fileSizeKB = 0;  // rounded up
        int faceTop = 0;
        int faceWidth = 0;
        bool mouthClose = false;
        bool eyeOpen = false;
        bool noGlass = false;
        int yaw = 0;
        int pitch = 0;
        int roll = 0;
        int xMidOffset = 0;  // face centre minus half the image width
        int sharpness = 0;
        XPACK(format, imageHeight, imageWidth, bodyTop, fileSizeKB, faceTop, faceWidth, mouthClose, eyeOpen,
              noGlass, yaw, pitch, roll, xMidOffset, sharpness)
    } data;

    explicit StRep_PhotoAttributeDetection(const QString &key = QString())
        : StRepPackage(QString::fromLatin1(ServiceType::PhotoAttributeDetection), key, ErrOk)
    {
    }

    XPACK_WITH_BASE(StRepPackage, data)
};

// "PhotoAttributeDetection": measures a photo without judging it and without writing an output photo.
class FWPhotoAttributeDetection : public ReviewFaceWorker
{
    Q_OBJECT
public:
    FWPhotoAttributeDetection();
    ~FWPhotoAttributeDetection() override;

    QByteArray work(const SockPackage &pkg) override;
    StRep_PhotoAttributeDetection work(const StReq_PhotoAttributeDetection &req);
};
