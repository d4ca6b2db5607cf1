#include "xpack/json.h"

#include <QDebug>

#include <rapidjson/error/en.h>

namespace xpack {
namespace detail {

std::vector<std::string> splitNames(const char* list)
{
    std::vector<std::string> names;
    std::string cur;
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
        return QStringLiteral("IsObject()");
    default:
        return QStringLiteral("Unknown error");
    }
}

} // namespace detail
} // namespace xpack
