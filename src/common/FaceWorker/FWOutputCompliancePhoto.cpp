#include "common/FaceWorker/FWOutputCompliancePhoto.h"

#include "common/FaceWorker/FWServiceUtil.h"
#include "common/FaceWorker/Reviewer.h"
#include "common/protocol/LogText.h"

#include <QColor>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>

bool StReq_OutputCompliancePhoto::fromJson(const QByteArray &bytes)
{
    const QJsonDocument doc = QJsonDocument::fromJson(bytes);
    if (doc.isNull())
        return false;
    const QJsonObject obj = doc.object();
    key = obj.value(QStringLiteral("key")).toString();
    const QJsonObject d = obj.value(QStringLiteral("data")).toObject();
    if (!d.contains(QStringLiteral("img")))
        return false;
    img = d.value(QStringLiteral("img")).toString();
    data = d.toVariantHash();
    return true;
}

QByteArray StReq_OutputCompliancePhoto::toJson() const
{
    QVariantHash d = data;
    d.insert(QStringLiteral("img"), img);
    QJsonObject obj;
    obj.insert(QStringLiteral("type"), type);
    obj.insert(QStringLiteral("key"), key);
    obj.insert(QStringLiteral("data"), QJsonObject::fromVariantHash(d));
    return QJsonDocument(obj).toJson(QJsonDocument::Compact);
}

FWOutputCompliancePhoto::FWOutputCompliancePhoto()
    : ReviewFaceWorker(QString::fromLatin1(ServiceType::OutputCompliancePhoto))
{
}

FWOutputCompliancePhoto::~FWOutputCompliancePhoto() = default;

QByteArray FWOutputCompliancePhoto::work(const SockPackage &pkg)
{
    StReq_OutputCompliancePhoto req;
    // Its data is a free map, so the record reads itself.
    if (!req.fromJson(pkg.data))
        return QByteArray();
    return answer(*this, req, pkg);
}

namespace {

void overrideRange(const QVariantHash &data, const char *key, FW::Range &range)
{
    const auto it = data.constFind(QLatin1String(key));
    if (it != data.constEnd())
        range = FW::Range::parse(it->toString());
}

void overrideBool(const QVariantHash &data, const char *key, bool &value)
{
    const auto it = data.constFind(QLatin1String(key));
    if (it != data.constEnd())
        value = it->toBool();
}

bool overrideThreshold(const QVariantHash &data, const char *key, float &value)
{
    const auto it = data.constFind(QLatin1String(key));
    if (it == data.constEnd())
        return true;
    value = it->toString().toFloat();
    if (!FW::isSaneThreshold(value)) {
        qWarning() << "invalid override" << key << logText(it->toString());
        return false;
    }
    return true;
}

} // namespace

bool FWOutputCompliancePhoto::applyOverrides(const QVariantHash &data, FW::ReviewConfig &conf)
{
    const auto has = [&data](const char *key) { return data.contains(QLatin1String(key)); };
    const auto value = [&data](const char *key) { return data.value(QLatin1String(key)); };

    if (has("sharpness"))
        conf.sharpness = value("sharpness").toInt();
    overrideBool(data, "eyeOpen", conf.eyeOpen);
    overrideBool(data, "mouthClose", conf.mouthClose);
    overrideBool(data, "noGlass", conf.noGlass);
    overrideRange(data, "pitch", conf.pitch);
    overrideRange(data, "yaw", conf.yaw);
    overrideRange(data, "roll", conf.roll);
    overrideRange(data, "faceTop", conf.top);
    overrideRange(data, "faceWidth", conf.width);
    overrideRange(data, "xMidOffset", conf.xMidOffset);
    overrideRange(data, "bodyTop", conf.bodyTop);
    if (!overrideThreshold(data, "humanConfidence", conf.confidence.human)
        || !overrideThreshold(data, "eyeConfidence", conf.confidence.eye)
        || !overrideThreshold(data, "mouthConfidence", conf.confidence.mouth))
        return false;
    if (has("bgColor"))
        conf.color = QColor(value("bgColor").toString());
    if (has("imageWidth"))
        conf.imageSize.setWidth(value("imageWidth").toInt());
    if (has("imageHeight"))
        conf.imageSize.setHeight(value("imageHeight").toInt());
    // The target size decides how much the framing allocates: only sane sizes pass.
    if ((has("imageWidth") || has("imageHeight"))
        && !FW::isSaneArea(conf.imageSize.width(), conf.imageSize.height())) {
        qWarning() << "invalid override" << "imageSize" << conf.imageSize;
        return false;
    }
    overrideBool(data, "stretch", conf.bStretch);
    overrideRange(data, "fileSizeKB", conf.fileSize);
    return true;
}

StRep_OutputCompliancePhoto FWOutputCompliancePhoto::work(const StReq_OutputCompliancePhoto &req)
{
    FW::ReviewConfig conf = cfg;
    if (!applyOverrides(req.data, conf)) {
        StRep_OutputCompliancePhoto rep(req.key, ErrInvalidRequest);
        rep.data.imgFile = req.img;
        rep.data.detail = errorText(ErrInvalidRequest);
        return rep;
    }
    qDebug() << "use config" << conf;

    FW::Reviewer reviewer(&conf);
    FW::Reviewer::ReviewInput in;
    in.img = req.img;
    in.key = req.key;
    in.detail = true;
    const FW::Reviewer::ReviewOutput out = reviewer.review(in);

    StRep_OutputCompliancePhoto rep(req.key, out.code);
    rep.data.imgFile = out.imgFile;
    rep.data.detail = out.detail;
    return rep;
}
