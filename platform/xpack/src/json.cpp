/*
 * Holds the non-template parts of the JSON binding: splitting the stringified field list, logging,
 * parsing with a readable error, the text for a decode Error, and turning any JSON object into a
 * QVariantHash. That conversion walks values recursively through toVariant. json_free_map starts
 * the depth count at 1, so a too-deep object yields an empty map rather than a partial one.
 */
#include "xpack/json.h"

#include <QDebug>

#include <rapidjson/error/en.h>

namespace xpack {
namespace detail {

std::vector<std::string> splitNames(const char* list)
{
    std::vector<std::string> names;
    std::string cur;
    // Scans up to and including the terminating zero, closing a name at each comma and at the end:
    // "a, b" gives {"a", "b"}.
    for (const char* p = list;; ++p) {
        if (*p == ',' || *p == '\0') {
            names.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
        } else if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') {
            cur += *p;
        }
    }
    return names;
}

void warn(const QString& text)
{
    qWarning().noquote() << text;
}

bool parse(const QByteArray& json, rapidjson::Document& doc)
{
    // constData() ends with a zero byte, so parsing stops at the first one.
    // Iterative parsing keeps a deeply nested payload from exhausting the stack.
    const char* text = json.constData();
    doc.Parse<rapidjson::kParseIterativeFlag>(text);
    if (!doc.HasParseError())
        return true;
    // The excerpt is cut from the text up to the first zero byte, with the offset clamped to its
    // size, so mid never starts past the end.
    const QByteArray head(text); // up to the first zero byte
    const int offset = int(qMin<size_t>(doc.GetErrorOffset(), size_t(head.size())));
    warn(QStringLiteral("Parse json string fail. err=") + QString::fromUtf8(rapidjson::GetParseError_En(doc.GetParseError()))
         + QStringLiteral(". offset=") + QString::fromUtf8(head.mid(offset, 32)));
    return false;
}

QString errorText(const Error& err)
{
    switch (err.kind) {
    case Fail::TypeUnmatch:
        return QStringLiteral("type unmatch[%1]").arg(err.path);
    case Fail::NotBool:
        return QStringLiteral("wish bool, but not bool or int[%1]").arg(err.path);
    case Fail::NotObject:
        // This text carries no path.
        return QStringLiteral("IsObject()");
    default:
        return QStringLiteral("Unknown error");
    }
}

namespace {

constexpr int kMaxDepth = 512;

bool toVariant(const Value& v, QVariant& out, int depth)
{
    // json_free_map gives its members depth 1, so values 512 levels down still convert, and one
    // level deeper fails the whole map.
    if (depth > kMaxDepth)
        return false;
    switch (v.GetType()) {
    case rapidjson::kNullType:
        out = QVariant::fromValue(nullptr);
        return true;
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
        out = v.GetBool();
        return true;
    case rapidjson::kStringType:
        out = QString::fromUtf8(v.GetString(), int(v.GetStringLength()));
        return true;
    case rapidjson::kNumberType:
        // Whole numbers in int64 range become qlonglong. "2.0", which parses as a double, and
        // values beyond int64 become double.
        if (v.IsInt64())
            out = qlonglong(v.GetInt64());
        else
            out = v.GetDouble();
        return true;
    case rapidjson::kArrayType: {
        QVariantList list;
        list.reserve(int(v.Size()));
        for (const Value& item : v.GetArray()) {
            QVariant x;
            if (!toVariant(item, x, depth + 1))
                return false;
            list.append(x);
        }
        out = list;
        return true;
    }
    case rapidjson::kObjectType: {
        QVariantMap map;
        for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
            QVariant x;
            if (!toVariant(m->value, x, depth + 1))
                return false;
            map.insert(QString::fromUtf8(m->name.GetString(), int(m->name.GetStringLength())), x);
        }
        out = map;
        return true;
    }
    }
    return false;
}

} // namespace

} // namespace detail

QVariantHash json_free_map(const rapidjson::Value& object)
{
    QVariantHash out;
    if (!object.IsObject())
        return out;
    for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) {
        QVariant x;
        // One failing member empties the whole result instead of leaving a partial map.
        if (!detail::toVariant(m->value, x, 1))
            return QVariantHash();
        out.insert(QString::fromUtf8(m->name.GetString(), int(m->name.GetStringLength())), x);
    }
    return out;
}

} // namespace xpack
