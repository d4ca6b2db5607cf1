// JSON binding of plain records over RapidJSON.
//
// A record lists its fields once, in declared order, inside its own body:
//
//   struct Data { QString img; bool glasses = true; XPACK(img, glasses) };
//   struct Req : Envelope { Data data; XPACK_WITH_BASE(Envelope, data) };
//
// Each field is written under a key equal to its name, the base's fields first.
// Supported field types: bool, int, qint64, unsigned, double, float, QString,
// QByteArray (UTF-8 text), std::string, other records, QList/QVector/std::vector
// and QStringList (JSON arrays), QMap/QHash with QString keys (JSON objects).
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantHash>
#include <QVector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// Expands, inside the record body, to the name table and the visit of the record's own fields. The
// argument list is stringified once and split at commas, so each argument must be a bare member
// name: a key is its text with blanks removed, and the n-th name pairs with the n-th member. The
// name vector is a function-local static, built on first use and shared by every object of the
// type. The const and non-const visits let one visitor scheme serve both encoding and decoding.
#define XPACK_DETAIL_VISIT(...)                                                              \
    static const std::vector<std::string>& xpack_names()                                     \
    {                                                                                        \
        static const std::vector<std::string> names = ::xpack::detail::splitNames(#__VA_ARGS__); \
        return names;                                                                        \
    }                                                                                        \
    template <class XpackVisitor>                                                            \
    void xpack_own_fields(XpackVisitor& xpack_v)                                             \
    {                                                                                        \
        ::xpack::detail::visitFields(xpack_v, xpack_names(), __VA_ARGS__);                  \
    }                                                                                        \
    template <class XpackVisitor>                                                            \
    void xpack_own_fields(XpackVisitor& xpack_v) const                                       \
    {                                                                                        \
        ::xpack::detail::visitFields(xpack_v, xpack_names(), __VA_ARGS__);                   \
    }

// Fields of a record without a bound base.
#define XPACK(...)                                                                           \
    XPACK_DETAIL_VISIT(__VA_ARGS__)                                                          \
    template <class XpackVisitor>                                                            \
    void xpack_fields(XpackVisitor& xpack_v) { xpack_own_fields(xpack_v); }                  \
    template <class XpackVisitor>                                                            \
    void xpack_fields(XpackVisitor& xpack_v) const { xpack_own_fields(xpack_v); }

// Fields of a record deriving from a bound record: the base's keys come first.
#define XPACK_WITH_BASE(Base, ...)                                                           \
    XPACK_DETAIL_VISIT(__VA_ARGS__)                                                          \
    template <class XpackVisitor>                                                            \
    void xpack_fields(XpackVisitor& xpack_v)                                                 \
    {                                                                                        \
        Base::xpack_fields(xpack_v);                                                         \
        xpack_own_fields(xpack_v);                                                           \
    }                                                                                        \
    template <class XpackVisitor>                                                            \
    void xpack_fields(XpackVisitor& xpack_v) const                                           \
    {                                                                                        \
        Base::xpack_fields(xpack_v);                                                         \
        xpack_own_fields(xpack_v);                                                           \
    }

namespace xpack {
namespace detail {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using Value = rapidjson::Value;

// Splits a stringified field list into names, dropping blanks: "img, glasses" gives {"img",
// "glasses"}.
std::vector<std::string> splitNames(const char* list);
// Writes text as an unquoted warning through Qt's logging.
void warn(const QString& text);
// Parses strictly up to the first zero byte; logs the parse failure and returns false.
bool parse(const QByteArray& json, rapidjson::Document& doc);

// Container overloads are declared up front so nested containers find each other.
template <class T> bool enc(Writer& w, const QList<T>& x);
template <class T> bool enc(Writer& w, const QVector<T>& x);
template <class T> bool enc(Writer& w, const std::vector<T>& x);
template <class T> bool enc(Writer& w, const QMap<QString, T>& x);
template <class T> bool enc(Writer& w, const QHash<QString, T>& x);
// Declared early because the container decoders below take an Error by reference before its
// definition.
struct Error;
template <class T> bool dec(const Value& v, QList<T>& x, const QString& p, Error& e);
template <class T> bool dec(const Value& v, QVector<T>& x, const QString& p, Error& e);
template <class T> bool dec(const Value& v, std::vector<T>& x, const QString& p, Error& e);
template <class T> bool dec(const Value& v, QMap<QString, T>& x, const QString& p, Error& e);
template <class T> bool dec(const Value& v, QHash<QString, T>& x, const QString& p, Error& e);

// True for a type whose xpack_fields accepts a visitor, that is, one declared with XPACK or
// XPACK_WITH_BASE. It keeps the record overloads of enc and dec apart from the scalar and
// container ones.
template <class T, class = void>
struct IsRecord : std::false_type {};
// A visitor that does nothing, used only in the unevaluated probe of IsRecord.
struct ProbeVisitor { template <class F> void field(const std::string&, F&) {} };
template <class T>
struct IsRecord<T, std::void_t<decltype(std::declval<T&>().xpack_fields(std::declval<ProbeVisitor&>()))>>
    : std::true_type {};

// Calls v.field(name, member) once per member, pairing names with members by position.
template <class V, class... F>
void visitFields(V& v, const std::vector<std::string>& names, F&... fields)
{
    // The comma fold runs left to right, so i walks names in declared order; names needs at least
    // as many entries as there are fields, which holds because the macros build both from the same
    // list.
    std::size_t i = 0;
    (v.field(names[i++], fields), ...);
}

// ---- encoding -------------------------------------------------------------

inline bool enc(Writer& w, bool x) { return w.Bool(x); }
// Each scalar maps to the matching RapidJSON writer call, whose false return means the writer
// rejected the value.
inline bool enc(Writer& w, int x) { return w.Int(x); }
inline bool enc(Writer& w, qint64 x) { return w.Int64(x); }
inline bool enc(Writer& w, unsigned x) { return w.Uint(x); }
// RapidJSON's default writer refuses NaN and infinity, so such a double fails the whole encode.
inline bool enc(Writer& w, double x) { return w.Double(x); }
// A float is widened to double first and written with double's digits: 0.1f comes out as
// 0.10000000149011612.
inline bool enc(Writer& w, float x) { return w.Double(double(x)); }
// The length is passed, so bytes after an embedded zero byte are written too.
inline bool enc(Writer& w, const QByteArray& x) { return w.String(x.constData(), rapidjson::SizeType(x.size())); }
// QString goes through its UTF-8 form and the QByteArray overload.
inline bool enc(Writer& w, const QString& x) { return enc(w, x.toUtf8()); }
inline bool enc(Writer& w, const std::string& x) { return w.String(x.data(), rapidjson::SizeType(x.size())); }

// Declared before the container encoders so that a list of records resolves to it; the definition
// follows Encoder.
template <class T, std::enable_if_t<IsRecord<T>::value, int> = 0>
bool enc(Writer& w, const T& rec);

// Writes any iterable as a JSON array in iteration order and stops at the first element the writer
// rejects; an empty sequence gives [].
template <class Seq>
bool encSeq(Writer& w, const Seq& seq)
{
    if (!w.StartArray())
        return false;
    for (const auto& item : seq)
        if (!enc(w, item))
            return false;
    return w.EndArray();
}
template <class T> bool enc(Writer& w, const QList<T>& x) { return encSeq(w, x); }
template <class T> bool enc(Writer& w, const QVector<T>& x) { return encSeq(w, x); }
template <class T> bool enc(Writer& w, const std::vector<T>& x) { return encSeq(w, x); }
// A non-template overload, preferred over the QList template for a QStringList.
inline bool enc(Writer& w, const QStringList& x) { return encSeq(w, x); }

// Writes a Qt map with QString keys as a JSON object, in the container's own iteration order:
// sorted by key for QMap, unspecified for QHash.
template <class Map>
bool encMap(Writer& w, const Map& map)
{
    if (!w.StartObject())
        return false;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        // The UTF-8 copy must stay alive through the Key call, which reads it by pointer and
        // length.
        const QByteArray k = it.key().toUtf8();
        if (!w.Key(k.constData(), rapidjson::SizeType(k.size())) || !enc(w, it.value()))
            return false;
    }
    return w.EndObject();
}
template <class T> bool enc(Writer& w, const QMap<QString, T>& x) { return encMap(w, x); }
template <class T> bool enc(Writer& w, const QHash<QString, T>& x) { return encMap(w, x); }

// A visitor that writes each field as a key followed by its value, inside an object the caller has
// already started.
struct Encoder {
    Writer& w;
    bool ok = true;
    template <class F>
    void field(const std::string& name, const F& value)
    {
        // After the first failure the remaining fields are skipped, so nothing more is written
        // once ok is false.
        if (!ok)
            return;
        ok = w.Key(name.data(), rapidjson::SizeType(name.size())) && enc(w, value);
    }
};

// Writes a record as an object whose keys follow the visit order: base fields first, then the
// record's own fields in declared order.
template <class T, std::enable_if_t<IsRecord<T>::value, int>>
bool enc(Writer& w, const T& rec)
{
    if (!w.StartObject())
        return false;
    Encoder e{w};
    rec.xpack_fields(e);
    // EndObject is reached only if every field was written.
    return e.ok && w.EndObject();
}

// ---- decoding -------------------------------------------------------------

enum class Fail { None, TypeUnmatch, NotBool, NotObject, Other };

// The first decoding failure, with its kind and the dotted path of the value, such as
// data.items[2]. kind stays None while decoding succeeds.
struct Error {
    Fail kind = Fail::None;
    QString path;
};

// Joins a member name onto a path: ("", "data") gives "data", and ("data", "img") gives
// "data.img".
inline QString joinPath(const QString& parent, const QString& name)
{
    return parent.isEmpty() ? name : parent + QLatin1Char('.') + name;
}

// Each scalar decoder checks the JSON type first. On a mismatch it records TypeUnmatch with the
// path and leaves x untouched.
inline bool dec(const Value& v, QString& x, const QString& path, Error& err)
{
    if (!v.IsString()) {
        err = {Fail::TypeUnmatch, path};
        return false;
    }
    // The length is passed, so a string with embedded zero bytes is taken whole.
    x = QString::fromUtf8(v.GetString(), int(v.GetStringLength()));
    return true;
}
inline bool dec(const Value& v, QByteArray& x, const QString& path, Error& err)
{
    if (!v.IsString()) {
        err = {Fail::TypeUnmatch, path};
        return false;
    }
    x = QByteArray(v.GetString(), int(v.GetStringLength()));
    return true;
}
inline bool dec(const Value& v, std::string& x, const QString& path, Error& err)
{
    if (!v.IsString()) {
        err = {Fail::TypeUnmatch, path};
        return false;
    }
    x.assign(v.GetString(), v.GetStringLength());
    return true;
}
// IsInt holds only for whole numbers in int range: 7 passes, while 7.0 and 3000000000 fail.
inline bool dec(const Value& v, int& x, const QString& path, Error& err)
{
    if (!v.IsInt()) {
        err = {Fail::TypeUnmatch, path};
        return false;
    }
    x = v.GetInt();
    return true;
}
inline bool dec(const Value& v, qint64& x, const QString& path, Error& err)
{
    if (!v.IsInt64()) {
        err = {Fail::TypeUnmatch, path};
        return false;
    }
    x = v.GetInt64();
    return true;
}
// IsUint rejects negative numbers, so -1 fails here.
inline bool dec(const Value& v, unsigned& x, const QString& path, Error& err)
{
    if (!v.IsUint()) {
        err = {Fail::TypeUnmatch, path};
        return false;
    }
    x = v.GetUint();
    return true;
}
// Any JSON number is accepted; a whole number such as 3 becomes 3.0.
inline bool dec(const Value& v, double& x, const QString& path, Error& err)
{
    if (!v.IsNumber()) {
        err = {Fail::TypeUnmatch, path};
        return false;
    }
    x = v.GetDouble();
    return true;
}
// Decoded as a double and then narrowed to float, so precision beyond float's is lost.
inline bool dec(const Value& v, float& x, const QString& path, Error& err)
{
    double d = 0;
    if (!dec(v, d, path, err))
        return false;
    x = float(d);
    return true;
}
// A bool also takes a JSON integer: non-zero is true.
inline bool dec(const Value& v, bool& x, const QString& path, Error& err)
{
    // true and false are taken as they are. An integer counts too: 0 gives false, and 2 or -1
    // gives true. 1.5, a string or null set NotBool.
    if (v.IsBool())
        x = v.GetBool();
    else if (v.IsInt64())
        x = v.GetInt64() != 0;
    else {
        err = {Fail::NotBool, path};
        return false;
    }
    return true;
}

// Declared before the container decoders so that a list of records finds it.
template <class T, std::enable_if_t<IsRecord<T>::value, int> = 0>
bool dec(const Value& v, T& rec, const QString& path, Error& err);

// Decodes a JSON array into a fresh container and moves it in only when every element decoded, so
// on failure seq keeps its old contents. An element's path is the path plus its index, such as
// tags[3].
template <class Seq>
bool decSeq(const Value& v, Seq& seq, const QString& path, Error& err)
{
    if (!v.IsArray()) {
        err = {Fail::TypeUnmatch, path};
        return false;
    }
    Seq out;
    for (rapidjson::SizeType i = 0; i < v.Size(); ++i) {
        // Each element starts value-initialised, so a record element keeps its defaults for the
        // keys the JSON lacks.
        typename Seq::value_type item{};
        if (!dec(v[i], item, path + QStringLiteral("[%1]").arg(i), err))
            return false;
        out.push_back(std::move(item));
    }
    seq = std::move(out);
    return true;
}
template <class T> bool dec(const Value& v, QList<T>& x, const QString& p, Error& e) { return decSeq(v, x, p, e); }
template <class T> bool dec(const Value& v, QVector<T>& x, const QString& p, Error& e) { return decSeq(v, x, p, e); }
template <class T> bool dec(const Value& v, std::vector<T>& x, const QString& p, Error& e) { return decSeq(v, x, p, e); }
inline bool dec(const Value& v, QStringList& x, const QString& p, Error& e) { return decSeq(v, x, p, e); }

// Decodes a JSON object into a fresh map keyed by member name, all or nothing like decSeq. A
// non-object sets NotObject.
template <class Map>
bool decMap(const Value& v, Map& map, const QString& path, Error& err)
{
    if (!v.IsObject()) {
        err = {Fail::NotObject, path};
        return false;
    }
    Map out;
    for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m) {
        const QString k = QString::fromUtf8(m->name.GetString(), int(m->name.GetStringLength()));
        typename Map::mapped_type item{};
        if (!dec(m->value, item, joinPath(path, k), err))
            return false;
        // insert replaces, so of two members with the same name the later one wins.
        out.insert(k, std::move(item));
    }
    map = std::move(out);
    return true;
}
template <class T> bool dec(const Value& v, QMap<QString, T>& x, const QString& p, Error& e) { return decMap(v, x, p, e); }
template <class T> bool dec(const Value& v, QHash<QString, T>& x, const QString& p, Error& e) { return decMap(v, x, p, e); }

// A visitor that reads each field from the member of obj with the same name; members without a
// matching field are ignored.
struct Decoder {
    const Value& obj;
    QString path;
    Error& err;
    template <class F>
    void field(const std::string& name, F& value)
    {
        // Once any field has failed, the rest are skipped, so err keeps the first failure.
        if (err.kind != Fail::None)
            return;
        auto m = obj.FindMember(rapidjson::StringRef(name.data(), rapidjson::SizeType(name.size())));
        if (m == obj.MemberEnd())
            return; // absent: keeps its value
        // The outcome lands in err. Unlike containers, a record is filled in place, so fields
        // decoded before a failure keep their new values.
        dec(m->value, value, joinPath(path, QString::fromStdString(name)), err);
    }
};

// Requires a JSON object; any other value sets NotObject and leaves rec untouched.
template <class T, std::enable_if_t<IsRecord<T>::value, int>>
bool dec(const Value& v, T& rec, const QString& path, Error& err)
{
    if (!v.IsObject()) {
        err = {Fail::NotObject, path};
        return false;
    }
    Decoder d{v, path, err};
    rec.xpack_fields(d);
    return err.kind == Fail::None;
}

// Turns an Error into the warning text that json_decode logs.
QString errorText(const Error& err);

} // namespace detail

// Compact JSON of a record as UTF-8; empty on failure (logged).
template <class T>
QByteArray json_encode(const T& rec)
{
    // Rejects at compile time a type declared without XPACK, instead of failing on an unmatched
    // overload.
    static_assert(detail::IsRecord<T>::value, "json_encode takes a record declared with XPACK");
    rapidjson::StringBuffer buf;
    detail::Writer w(buf);
    // Only the writer can fail here, for example on a NaN or infinite double, so the warning
    // carries no path.
    if (!detail::enc(w, rec)) {
        detail::warn(QStringLiteral("Unknown error"));
        return QByteArray();
    }
    // GetSize counts bytes, the length of the compact UTF-8 text.
    return QByteArray(buf.GetString(), int(buf.GetSize()));
}

// Fills the constructed record from an already parsed value; false (and a warning) on any failure.
template <class T>
bool json_decode(const rapidjson::Value& doc, T& rec)
{
    static_assert(detail::IsRecord<T>::value, "json_decode takes a record declared with XPACK");
    detail::Error err;
    // An empty path makes top-level keys appear bare in error texts.
    if (!detail::dec(doc, rec, QString(), err)) {
        detail::warn(detail::errorText(err));
        return false;
    }
    return true;
}

// Fills the constructed record from JSON; false (and a warning) on any failure.
template <class T>
bool json_decode(const QByteArray& json, T& rec)
{
    rapidjson::Document doc;
    // parse already logs its own failure, so nothing more is written here.
    if (!detail::parse(json, doc))
        return false;
    // Decodes from the parsed document through the Value overload.
    return json_decode(static_cast<const rapidjson::Value&>(doc), rec);
}

// Parses JSON once, for callers that read it more than one way; false (and a warning) when it is none.
inline bool json_parse(const QByteArray& json, rapidjson::Document& doc)
{
    return detail::parse(json, doc);
}

// The members of a JSON object as a free map, valued as Qt's JSON classes give them (whole numbers
// as qlonglong, other numbers as double, null as nullptr, arrays and objects as QVariantList and
// QVariantMap; a repeated key keeps its last value). Empty for anything but an object, or for an
// object nested deeper than 512 levels.
QVariantHash json_free_map(const rapidjson::Value& object);

} // namespace xpack
