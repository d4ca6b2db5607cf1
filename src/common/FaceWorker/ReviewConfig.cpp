/*
 * Reads, prints and builds defaults for the review configuration from one table of rows. Each row
 * pairs a settings key or property name with a log label, a kind and a pointer to the member it
 * fills. loadReviewConf switches on the kind to read the value, and operator<< switches on it
 * again to print it. A new option is therefore one row, plus a case in each switch when it brings
 * a new kind.
 */
#include "common/FaceWorker/ReviewConfig.h"

#include "kolv/Config/AppConfig.h"
#include "common/Setting/Setting.h"

#include <QCoreApplication>
#include <QStringList>
#include <QVariant>

#include <cmath>

namespace FW {

// Needs at least two comma-separated parts; with fewer, the default Range is returned. Text that
// is not a number reads as 0, parts past the second are ignored, and the bounds are put in order,
// e.g. " 40, 20" gives min 20, max 40.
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

// split yields at least one part, so first and last both exist; e.g. "413" gives 413 x 413 and
// "358,441" gives 358 x 441.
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

// ConfMember is a variant of member pointers; std::get picks the alternative for T and throws
// std::bad_variant_access when the row holds another type, so a row's kind must match its member's
// type.
template <class T>
T &at(ReviewConfig &c, const ConfMember &m)
{
    return c.*std::get<T ReviewConfig::*>(m);
}

template <class T>
const T &at(const ReviewConfig &c, const ConfMember &m)
{
    return c.*std::get<T ReviewConfig::*>(m);
}

// Threshold rows point into Fkit::StFaceConfig rather than ReviewConfig, so they are reached
// through the confidence member; any other float row goes through at.
float &floatAt(ReviewConfig &c, const ConfMember &m)
{
    if (const auto *p = std::get_if<float Fkit::StFaceConfig::*>(&m))
        return c.confidence.**p;
    return at<float>(c, m);
}

float floatAt(const ReviewConfig &c, const ConfMember &m)
{
    // The const cast only lets the reading overload reuse the writing one; the value is returned
    // by copy and nothing is written.
    return floatAt(const_cast<ReviewConfig &>(c), m);
}

} // namespace

// The six range kinds are read and printed alike, through this test in the default branch of both
// switches.
bool isRangeKind(ConfKind k)
{
    return k == ConfKind::Range || k == ConfKind::RangeHeight || k == ConfKind::RangeBodyTop
        || k == ConfKind::RangeWidth || k == ConfKind::RangeOffset || k == ConfKind::RangeKB;
}

const std::vector<ConfRow> &reviewConfTable()
{
    using K = ConfKind;
    using C = ReviewConfig;
    using F = Fkit::StFaceConfig;
    // Order matters: loading runs top to bottom, so Review/CheckFileSizeEnable, which follows
    // Review/FileSize, can clear the minimum just read. Printing follows the same order, and rows
    // with no label, such as CacheDir, are never printed.
    static const std::vector<ConfRow> rows = {
        {nullptr, nullptr, "Face:", K::Heading, {}},
        {"Face/Sharpness", "sharpness", "  sharpness", K::Int, &C::sharpness},
        {"Face/EyeOpen", "eyeOpen", "  eyeOpen", K::Bool, &C::eyeOpen},
        {"Face/MouthClose", "mouthClose", "  mouthClose", K::Bool, &C::mouthClose},
        {"Face/NoMask", nullptr, "  noMask", K::Bool, &C::noMask},
        {"Face/NoGlass", "noGlass", "  noGlass", K::Bool, &C::noGlass},
        {"Face/Pitch", "pitch", "  pitch", K::Range, &C::pitch},
        {"Face/Yaw", "yaw", "  yaw", K::Range, &C::yaw},
        {"Face/Roll", "roll", "  roll", K::Range, &C::roll},
        {"Face/FaceTop", "faceTop", "  top", K::RangeHeight, &C::top},
        {"Face/FaceWidth", "faceWidth", "  width", K::RangeWidth, &C::width},
        {"Face/XMidOffset", "xMidOffset", "  xMidOffset", K::RangeOffset, &C::xMidOffset},
        {"Face/BodyTop", "bodyTop", "  bodyTop", K::RangeBodyTop, &C::bodyTop},
        {nullptr, nullptr, "\n  confidence: ", K::Heading, {}},
        {"Face/HumanConfidence", "humanConfidence", "    human", K::Threshold, &F::human},
        {"Face/EyeConfidence", "eyeConfidence", "    eye", K::Threshold, &F::eye},
        {"Face/MouthConfidence", "mouthConfidence", "    mouth", K::Threshold, &F::mouth},
        {nullptr, nullptr, "\nBackground:", K::Heading, {}},
        {"Bg/Color", "bgColor", "  color", K::Color, &C::color},
        {"Bg/CPos", nullptr, "  cpos", K::Bits, &C::cpos},
        {"Bg/CRate", nullptr, "  score", K::Int, &C::score},
        {"Bg/CType", nullptr, "  ctype", K::Int, &C::ctype},
        {"Bg/ODis", nullptr, "  odis", K::Distance, &C::odis},
        {"Bg/NrFlag", nullptr, "  nr", K::Int, &C::nr},
        {"Bg/NRangeR", nullptr, "    red", K::Range, &C::red},
        {"Bg/NRangeG", nullptr, "    green", K::Range, &C::green},
        {"Bg/NRangeB", nullptr, "    blue", K::Range, &C::blue},
        {"Bg/CiedeDelta", nullptr, "  cdis", K::Float, &C::cdis},
        {nullptr, nullptr, "\nAlgorithm:", K::Heading, {}},
        {"ImgDir", nullptr, "  outputDir", K::Property, &C::outputDir},
        {"CacheDir", nullptr, nullptr, K::Property, &C::tmpDir},
        {"Review/ImageSize", nullptr, "  imageSize", K::ImageSize, &C::imageSize},
        {nullptr, "imageWidth", nullptr, K::ImageWidth, &C::imageSize},
        {nullptr, "imageHeight", nullptr, K::ImageHeight, &C::imageSize},
        {"Review/FileSize", "fileSizeKB", "  fileSize", K::RangeKB, &C::fileSize},
        {"Review/CheckFileSizeEnable", nullptr, nullptr, K::FileSizeSwitch, &C::fileSize},
        {nullptr, nullptr, "\n  flags: ", K::Heading, {}},
        {"Review/StretchEnable", "stretch", "    bStretch", K::Bool, &C::bStretch},
        {"Review/SkipSegEnable", nullptr, "    bSkipSeg", K::Bool, &C::bSkipSeg},
        {"Review/SkipSegForce", nullptr, "    bSkipSegForce", K::Bool, &C::bSkipSegForce},
        {"Review/SegTwiceEnable", nullptr, "    bSegTwice", K::Bool, &C::bSegTwice},
        {"Review/SkipVerifyEnable", nullptr, "    bSkipVerify", K::Bool, &C::bSkipVerify},
        {"Review/SaveTempImageEnable", nullptr, "    bBoxTmp", K::Bool, &C::bBoxTmp},
        {"Review/RoiEnable", nullptr, "    bRoiEnable", K::Bool, &C::bRoiEnable},
    };
    return rows;
}

void loadReviewConf(ReviewConfig &conf, const CSetting &app)
{
    for (const ConfRow &row : reviewConfTable()) {
        // Rows without a source are skipped here, which covers the headings and the image width
        // and height rows.
        if (!row.source)
            continue;
        const char *key = row.source;
        switch (row.kind) {
        case ConfKind::Heading:
        case ConfKind::ImageWidth:
        case ConfKind::ImageHeight:
            break;
        case ConfKind::Bool:
            at<bool>(conf, row.member) = app.getBool(key, 0);
            break;
        case ConfKind::Int:
        case ConfKind::Bits:
            at<int>(conf, row.member) = app.getInt(key, 0);
            break;
        case ConfKind::Threshold:
        case ConfKind::Float:
            floatAt(conf, row.member) = app.getFloat(key, 0.0f);
            break;
        case ConfKind::Distance: {
            // 3 x n x n in 64 bits: a large ODis must not wrap into a negative root.
            const qint64 n = app.getInt(key, 0);
            // e.g. ODis 10 gives sqrt(300), about 17.32, the length of the vector (10, 10, 10).
            floatAt(conf, row.member) = static_cast<float>(std::sqrt(static_cast<double>(3 * n * n)));
            break;
        }
        case ConfKind::Color:
            // An empty or unknown name gives an invalid QColor.
            at<QColor>(conf, row.member) = QColor(app.getString(key, QString()));
            break;
        case ConfKind::ImageSize:
            at<QSize>(conf, row.member) = parseImageSize(app.getString(key));
            break;
        case ConfKind::FileSizeSwitch:
            if (!app.getBool(key, 0))
                at<Range>(conf, row.member).min = 0;
            break;
        case ConfKind::Property:
            at<QString>(conf, row.member) = appProperty(key);
            break;
        default:
            if (isRangeKind(row.kind))
                at<Range>(conf, row.member) = Range::parse(app.getString(key));
            break;
        }
    }
}

void loadReviewConf(ReviewConfig &conf)
{
    loadReviewConf(conf, CAppConfig::instance());
    qDebug() << "load config" << conf;
}

ReviewConfig defaultReviewConf()
{
    // Loads from a fresh CAppConfig after useDefaults rather than from the application's instance.
    CAppConfig defaults;
    defaults.useDefaults();
    ReviewConfig conf;
    loadReviewConf(conf, defaults);
    return conf;
}

QDebug operator<<(QDebug dbg, const Range &range)
{
    // The saver restores the stream's spacing and quoting on return, so the caller's later output
    // is unaffected.
    QDebugStateSaver saver(dbg);
    dbg.nospace().noquote() << "[" << range.toString() << "]";
    return dbg;
}

QDebug operator<<(QDebug dbg, const ReviewConfig &c)
{
    QDebugStateSaver saver(dbg);
    dbg.nospace().noquote();
    dbg << "\n+---------ReviewConfig---------+" << "\n";
    for (const ConfRow &row : reviewConfTable()) {
        if (!row.label)
            continue;
        if (row.kind == ConfKind::Heading) {
            dbg << row.label;
            continue;
        }
        // Each value row starts a new line; heading labels carry their own line breaks and are
        // printed bare.
        dbg << "\n" << row.label << ": ";
        switch (row.kind) {
        case ConfKind::Bool:
            dbg << at<bool>(c, row.member);
            break;
        case ConfKind::Int:
            dbg << at<int>(c, row.member);
            break;
        case ConfKind::Bits:
            // Printed in binary, zero-padded to four digits after "0x"; e.g. cpos 5 gives 0x0101.
            dbg << QStringLiteral("0x%1").arg(QString::number(at<int>(c, row.member), 2), 4, QLatin1Char('0'));
            break;
        case ConfKind::Threshold:
            // Thresholds print with four decimals, e.g. 0.5 as 0.5000.
            dbg << fixed4(floatAt(c, row.member));
            break;
        case ConfKind::Float:
        case ConfKind::Distance:
            dbg << floatAt(c, row.member);
            break;
        case ConfKind::Color:
            dbg << at<QColor>(c, row.member).name();
            break;
        case ConfKind::ImageSize:
            dbg << at<QSize>(c, row.member);
            break;
        case ConfKind::Property:
            // Quoting is switched off again at once, since the other rows expect the stream in
            // noquote mode.
            dbg.quote() << at<QString>(c, row.member);
            dbg.noquote();
            break;
        default:
            if (isRangeKind(row.kind))
                dbg << at<Range>(c, row.member);
            break;
        }
    }
    dbg << "\n+------------------------------+";
    return dbg;
}

} // namespace FW
