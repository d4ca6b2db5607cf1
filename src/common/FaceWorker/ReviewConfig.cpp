#include "common/FaceWorker/ReviewConfig.h"

#include "kolv/Config/AppConfig.h"

#include <QCoreApplication>
#include <QStringList>
#include <QVariant>

#include <cmath>

namespace FW {

Range Range::parse(const QString &text)
{
    Range range;
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() >= 2) {
        int a = parts.at(0).trimmed().toInt();
        int b = parts.at(1).trimmed().toInt();
        if (b < a)
            std::swap(a, b);
        range.min = a;
        range.max = b;
    }
    return range;
}

QString Range::toString() const
{
    return QStringLiteral("%1,%2").arg(min).arg(max);
}

QSize parseImageSize(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char(','));
    return QSize(parts.first().toInt(), parts.last().toInt());
}

namespace {

QString appProperty(const char *name)
{
    return QCoreApplication::instance() ? QCoreApplication::instance()->property(name).toString() : QString();
}

QString fixed4(float v)
{
    return QString::number(static_cast<double>(v), 'f', 4);
}

} // namespace

void loadReviewConf(ReviewConfig &conf)
{
    const CAppConfig &app = CAppConfig::instance();

    conf.eyeOpen = app.getBool("Face/EyeOpen", 0);
    conf.mouthClose = app.getBool("Face/MouthClose", 0);
    conf.noGlass = app.getBool("Face/NoGlass", 0);
    conf.noMask = app.getBool("Face/NoMask", 0);

    conf.pitch = Range::parse(app.getString("Face/Pitch"));
    conf.roll = Range::parse(app.getString("Face/Roll"));
    conf.sharpness = app.getInt("Face/Sharpness", 0);
    conf.yaw = Range::parse(app.getString("Face/Yaw"));
    conf.top = Range::parse(app.getString("Face/FaceTop"));
    conf.width = Range::parse(app.getString("Face/FaceWidth"));
    conf.xMidOffset = Range::parse(app.getString("Face/XMidOffset"));
    conf.bodyTop = Range::parse(app.getString("Face/BodyTop"));

    conf.confidence.human = app.getFloat("Face/HumanConfidence", 0.0f);
    conf.confidence.eye = app.getFloat("Face/EyeConfidence", 0.0f);
    conf.confidence.mouth = app.getFloat("Face/MouthConfidence", 0.0f);

    conf.color = QColor(app.getString("Bg/Color", QString()));
    conf.cpos = app.getInt("Bg/CPos", 0);
    conf.score = app.getInt("Bg/CRate", 0);
    conf.ctype = app.getInt("Bg/CType", 0);
    // 3 x n x n in 64 bits: a large ODis must not wrap into a negative root.
    const qint64 n = app.getInt("Bg/ODis", 0);
    conf.odis = static_cast<float>(std::sqrt(static_cast<double>(3 * n * n)));

    conf.blue = Range::parse(app.getString("Bg/NRangeB"));
    conf.green = Range::parse(app.getString("Bg/NRangeG"));
    conf.red = Range::parse(app.getString("Bg/NRangeR"));
    conf.nr = app.getInt("Bg/NrFlag", 0);
    conf.cdis = app.getFloat("Bg/CiedeDelta", 0.0f);

    conf.imageSize = parseImageSize(app.getString("Review/ImageSize"));

    conf.fileSize = Range::parse(app.getString("Review/FileSize"));

    conf.outputDir = appProperty("ImgDir");
    conf.tmpDir = appProperty("CacheDir");

    if (!app.getBool("Review/CheckFileSizeEnable", 0))
        conf.fileSize.min = 0;

    conf.bStretch = app.getBool("Review/StretchEnable", 0);
    conf.bSkipSeg = app.getBool("Review/SkipSegEnable", 0);
    conf.bSkipSegForce = app.getBool("Review/SkipSegForce", 0);
    conf.bSkipVerify = app.getBool("Review/SkipVerifyEnable", 0);
    conf.bBoxTmp = app.getBool("Review/SaveTempImageEnable", 0);
    conf.bSegTwice = app.getBool("Review/SegTwiceEnable", 0);
    conf.bRoiEnable = app.getBool("Review/RoiEnable", 0);

    qDebug() << "load config" << conf;
}

QDebug operator<<(QDebug dbg, const Range &range)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace().noquote() << "[" << range.toString() << "]";
    return dbg;
}

QDebug operator<<(QDebug dbg, const ReviewConfig &c)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace().noquote();
    dbg << "\n+---------ReviewConfig---------+" << "\n"
        << "Face:"
        << "\n  sharpness: " << c.sharpness
        << "\n  eyeOpen: " << c.eyeOpen
        << "\n  mouthClose: " << c.mouthClose
        << "\n  noMask: " << c.noMask
        << "\n  noGlass: " << c.noGlass
        << "\n  pitch: " << c.pitch
        << "\n  yaw: " << c.yaw
        << "\n  roll: " << c.roll
        << "\n  top: " << c.top
        << "\n  width: " << c.width
        << "\n  xMidOffset: " << c.xMidOffset
        << "\n  bodyTop: " << c.bodyTop
        << "\n  confidence: "
        << "\n    human: " << fixed4(c.confidence.human)
        << "\n    eye: " << fixed4(c.confidence.eye)
        << "\n    mouth: " << fixed4(c.confidence.mouth)
        << "\n"
        << "Background:"
        << "\n  color: " << c.color.name()
        << "\n  cpos: " << QStringLiteral("0x%1").arg(QString::number(c.cpos, 2), 4, QLatin1Char('0'))
        << "\n  score: " << c.score
        << "\n  ctype: " << c.ctype
        << "\n  odis: " << c.odis
        << "\n  nr: " << c.nr
        << "\n    red: " << c.red
        << "\n    green: " << c.green
        << "\n    blue: " << c.blue
        << "\n  cdis: " << c.cdis
        << "\n"
        << "Algorithm:"
        << "\n  outputDir: ";
    dbg.quote() << c.outputDir;
    dbg.noquote()
        << "\n  imageSize: " << c.imageSize
        << "\n  fileSize: " << c.fileSize
        << "\n  flags: "
        << "\n    bStretch: " << c.bStretch
        << "\n    bSkipSeg: " << c.bSkipSeg
        << "\n    bSkipSegForce: " << c.bSkipSegForce
        << "\n    bSegTwice: " << c.bSegTwice
        << "\n    bSkipVerify: " << c.bSkipVerify
        << "\n    bBoxTmp: " << c.bBoxTmp
        << "\n    bRoiEnable: " << c.bRoiEnable
        << "\n+------------------------------+";
    return dbg;
}

} // namespace FW
