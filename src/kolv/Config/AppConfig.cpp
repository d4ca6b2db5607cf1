#include "kolv/Config/AppConfig.h"

#include <QColor>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QSettings>

namespace {

// Version text of the running program, or the built-in numbers outside an application.
QString programVersion()
{
    const QString v = QCoreApplication::applicationVersion();
    if (!v.isEmpty())
        return v;
    return QStringLiteral("%1.%2.%3").arg(KOLV_VERSION_MAJOR).arg(KOLV_VERSION_MINOR).arg(KOLV_VERSION_MICRO);
}

const char* presetText(int n)
{
    switch (n) {
    case 1: return "Westerlane";
    case 2: return "WesterlaneB";
    case 3: return "Norhollow";
    default: return nullptr;
    }
}

// Width and height, not a range: "640,480" is a landscape photo, and "480" a square. The review
// reads the first part as the width and the last as the height; only an empty or non-positive
// side is invalid.
bool isImageSize(const QVariant& v)
{
    const QStringList parts = CSetting::normalized(v).toString().split(QLatin1Char(','));
    for (const QString& part : {parts.first(), parts.last()}) {
        bool ok = false;
        if (part.trimmed().toInt(&ok, 10) <= 0 || !ok)
            return false;
    }
    return true;
}

// Exactly what the review's QColor reads: a mistyped name would otherwise give black.
bool isColor(const QVariant& v)
{
    return QColor::isValidColor(CSetting::normalized(v).toString());
}

} // namespace

CAppConfig& CAppConfig::instance()
{
    static CAppConfig config;
    return config;
}

QString CAppConfig::defaultFilePath()
{
    if (QCoreApplication::instance())
        return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kolv.ini"));
    return QStringLiteral("kolv.ini");
}

void CAppConfig::loadDefaults()
{
    load("App/IniVersion", programVersion(), notEmpty);
    load("App/Preset", QString("Default"), notEmpty);
    load("App/Area", 0, rangeCheck(0, 2));
    load("App/MSourceType", 0, rangeCheck(0, 1));
    load("App/SegGpuEnable", 0, isBool);
    load("App/VerifyHost", QString(""), nullptr);
    load("Ui/SwitchLabelEnable", 0, isBool);
    load("Ui/SwitchDefault", 1, rangeCheck(0, 1));
    load("Face/EyeOpen", 1, isBool);
    load("Face/MouthClose", 0, isBool);
    load("Face/NoMask", 1, isBool);
    // Ranges must hold two integers, lowest first; a bare notEmpty let "abc" through.
    load("Face/Pitch", QString("-15,15"), isRange);
    load("Face/Yaw", QString("-10,10"), isRange);
    load("Face/Roll", QString("-10,10"), isRange);
    load("Face/FaceWidth", QString("180,300"), isRange);
    load("Face/FaceTop", QString("160,270"), isRange);
    load("Face/RateX", QString("10,40"), isRange);
    load("Face/RateY", QString("25,45"), isRange);
    load("Face/Sharpness", 90, rangeCheck(0, 100));
    load("Face/NoGlass", 1, isBool);
    load("Face/XMidOffset", QString("-20,20"), isRange);
    load("Face/BodyTop", QString("50,110"), isRange);
    load("Face/HumanConfidence", 0.9997f, isFloat);
    load("Face/EyeConfidence", 0.8f, isFloat);
    load("Face/MouthConfidence", 0.999f, isFloat);
    // A colour name or #RGB..#RRRRGGGGBBBB, as Qt's colour-name rules read them.
    load("Bg/Color", QString("#FFFFFF"), isColor);
    load("Bg/CPos", 15, nonNegative);
    load("Bg/CRate", 3, nonNegative);
    load("Bg/CType", 2, rangeCheck(0, 2));
    load("Bg/ODis", 3, nonNegative);
    load("Bg/NRangeB", QString("0,255"), isRange);
    load("Bg/NRangeG", QString("0,255"), isRange);
    load("Bg/NRangeR", QString("0,255"), isRange);
    load("Bg/NrFlag", 0, rangeCheck(0, 7));
    load("Bg/CiedeDelta", 10.0f, isFloat);
    load("Review/ImageSize", QString("480,640"), isImageSize);
    load("Review/FileSize", QString("20,40"), isRange);
    load("Review/StretchEnable", 1, isBool);
    load("Review/SkipSegEnable", 1, isBool);
    load("Review/SkipSegForce", 0, isBool);
    load("Review/SegTwiceEnable", 0, isBool);
    load("Review/SkipVerifyEnable", 0, isBool);
    load("Review/SaveTempImageEnable", 0, isBool);
    load("Review/CheckFileSizeEnable", 1, isBool);
    load("Review/RoiEnable", 1, isBool);
    // The signing key lives here rather than in the program; 16 printable ASCII characters.
    load("Review/SignKey", QString(kDefaultSignKey), regexCheck("[ -~]{16}"));
}

void CAppConfig::preset(int n)
{
    const char* name = presetText(n);
    if (!name)
        return;
    set("App/Preset", QString(name));
    switch (n) {
    case 1:
        set("App/Area", 1);
        set("App/VerifyHost", QString(kPresetHost));
        break;
    case 2:
        set("App/Area", 1);
        set("App/VerifyHost", QString(kPresetHost));
        set("Bg/Color", QString("#1478BE"));
        set("Bg/CPos", 3);
        set("Bg/NRangeB", QString("240,255"));
        set("Bg/NRangeG", QString("1,130"));
        set("Bg/NRangeR", QString("1,130"));
        set("Bg/NrFlag", 6);
        set("Ui/SwitchLabelEnable", 1);
        set("Ui/SwitchDefault", 0);
        set("Review/SkipSegEnable", 0);
        set("Review/SkipVerifyEnable", 1);
        break;
    case 3:
        set("App/Area", 2);
        set("App/MSourceType", 1);
        set("Review/CheckFileSizeEnable", 0);
        break;
    default:
        break;
    }
    // A text value: the stream quotes it like every other name in the log.
    qInfo() << "载入预设配置" << QString(name);
    writeAll();
}

QString CAppConfig::presetName() const
{
    return getString("App/Preset", "Unknown");
}

QVariantMap CAppConfig::readOverlay(const QString& path)
{
    QVariantMap out;
    QSettings other(path, QSettings::IniFormat);
    other.setIniCodec("utf-8");
    const QStringList keys = other.allKeys();
    for (const QString& key : keys)
        out.insert(key, normalized(other.value(key)));
    return out;
}

void CAppConfig::overset(const QString& path)
{
    overset(readOverlay(path), path);
}

void CAppConfig::overset(const QVariantMap& other, const QString& path)
{
    const QString stamp = QDateTime::currentDateTime().toString("yyyyMMdd-hhmmss");
    qInfo() << "载入预设配置" << stamp << path;
    set("App/Preset", QString("Temp-%1").arg(stamp));
    for (auto it = other.constBegin(); it != other.constEnd(); ++it) {
        if (!isRegistered(it.key()))
            continue;
        const QVariant v = normalized(it.value());
        if (fileValue(it.key()).toString() != v.toString())
            set(it.key(), v);
    }
    sync();
}

QByteArray CAppConfig::signKey() const
{
    const QByteArray key = getString("Review/SignKey", kDefaultSignKey).toLatin1();
    // Overlay values are not checked until the next start; never hand out a short key.
    if (key.size() != 16)
        return QByteArray(kDefaultSignKey);
    return key;
}
