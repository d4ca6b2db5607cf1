#include "common/FaceWorker/FWOutputCompliancePhoto.h"

#include "common/FaceWorker/FWServiceUtil.h"
#include "common/FaceWorker/Framing.h"
#include "common/FaceWorker/Reviewer.h"
#include "common/protocol/LogText.h"

#include <QColor>
#include <QDebug>
#include <QJsonDocument>
#include <QMetaType>
#include <QJsonObject>

bool StReq_OutputCompliancePhoto::fromJson(const QByteArray &bytes)
{
    rapidjson::Document doc;
    if (!xpack::json_parse(bytes, doc))
        return false;
    QVariantHash d;
    key.clear();
    if (doc.IsObject()) {
        const auto k = doc.FindMember("key");
        if (k != doc.MemberEnd() && k->value.IsString())
            key = QString::fromUtf8(k->value.GetString(), int(k->value.GetStringLength()));
        const auto m = doc.FindMember("data");
        if (m != doc.MemberEnd())
            d = xpack::json_free_map(m->value);
    }
    return fromMap(d);
}

bool StReq_OutputCompliancePhoto::fromMap(const QVariantHash &d)
{
    const auto it = d.constFind(QStringLiteral("img"));
    if (it == d.constEnd())
        return false;
    // Only a text names a photo, as QJsonValue::toString reads it.
    img = it->userType() == QMetaType::QString ? it->toString() : QString();
    data = d;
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
    // Its data is a free map, taken from the router's parse of the frame.
    if (!req.fromMap(pkg.freeData))
        return QByteArray();
    return answer(*this, req, pkg);
}

namespace {

using FW::ConfKind;

template <class T>
T &member(FW::ReviewConfig &c, const FW::ConfMember &m)
{
    return c.*std::get<T FW::ReviewConfig::*>(m);
}

float &threshold(FW::ReviewConfig &c, const FW::ConfMember &m)
{
    return c.confidence.*std::get<float Fkit::StFaceConfig::*>(m);
}

// Whether some photo could meet a range given by a request. Any other range is the request's own
// choice, however loose: a null or one-part value reads as -100..100, and a top or file size below
// 0 only means no lower limit.
bool isSaneRange(ConfKind kind, const FW::Range &r, const FW::ReviewConfig &conf)
{
    const qint64 w = conf.imageSize.width();
    const qint64 h = conf.imageSize.height();
    // The checks measure the framed photo of the target size; without the framing, the photo as
    // analysed, which the pixel cap alone bounds.
    const bool framed = conf.bRoiEnable;
    const qint64 cols = framed ? w : FW::kPixelCap;
    const qint64 rows = framed ? h : FW::kPixelCap;
    const qint64 pixels = framed ? w * h : FW::kPixelCap;
    switch (kind) {
    case ConfKind::RangeHeight:
        // Nothing starts below the photo.
        return r.min < rows;
    case ConfKind::RangeBodyTop:
        // Only the framing places the body.
        return !framed || FW::canFrame(int(w), int(h), r.min, r.max);
    case ConfKind::RangeWidth:
        // A face is at least one pixel wide; its box may reach past the photo's sides.
        return r.max >= 1;
    case ConfKind::RangeOffset:
        // From a centre on the first column to one on the last, against half the target's width.
        return r.max >= -(w / 2) && r.min <= cols - 1 - w / 2;
    case ConfKind::RangeKB:
        // No JPEG is under 1 KB, nor larger than the photo's raw pixels.
        return r.max >= 1 && r.min <= pixels * 3 / 1024;
    default:
        return true;
    }
}

} // namespace

bool FWOutputCompliancePhoto::applyOverrides(const QVariantHash &data, FW::ReviewConfig &conf)
{
    bool sized = false;
    for (const FW::ConfRow &row : FW::reviewConfTable()) {
        if (!row.field)
            continue;
        const auto it = data.constFind(QLatin1String(row.field));
        if (it == data.constEnd())
            continue;
        switch (row.kind) {
        case ConfKind::Bool:
            member<bool>(conf, row.member) = it->toBool();
            break;
        case ConfKind::Int:
            member<int>(conf, row.member) = it->toInt();
            break;
        case ConfKind::Threshold: {
            float &value = threshold(conf, row.member);
            value = it->toString().toFloat();
            if (!FW::isSaneThreshold(value)) {
                qWarning() << "invalid override" << row.field << logText(it->toString());
                return false;
            }
            break;
        }
        case ConfKind::Color:
            member<QColor>(conf, row.member) = QColor(it->toString());
            break;
        case ConfKind::ImageWidth:
            member<QSize>(conf, row.member).setWidth(it->toInt());
            sized = true;
            break;
        case ConfKind::ImageHeight:
            member<QSize>(conf, row.member).setHeight(it->toInt());
            sized = true;
            break;
        default:
            if (FW::isRangeKind(row.kind))
                member<FW::Range>(conf, row.member) = FW::Range::parse(it->toString());
            break;
        }
    }
    // The target size decides how much the framing allocates: only sane sizes pass.
    if (sized && !FW::isSaneArea(conf.imageSize.width(), conf.imageSize.height())) {
        qWarning() << "invalid override" << "imageSize" << conf.imageSize;
        return false;
    }
    // Ranges are checked against the target size the request ends with.
    for (const FW::ConfRow &row : FW::reviewConfTable()) {
        if (!row.field || !data.contains(QLatin1String(row.field)))
            continue;
        const auto *range = std::get_if<FW::Range FW::ReviewConfig::*>(&row.member);
        if (range && !isSaneRange(row.kind, conf.**range, conf)) {
            qWarning() << "invalid override" << row.field << (conf.**range).toString();
            return false;
        }
    }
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
