#include "orna/Core/Server/Router.h"

#include "common/protocol/ErrorCode.h"
#include "common/protocol/LogText.h"
#include "common/protocol/Package.h"
#include "common/protocol/ServiceType.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

namespace {

// What Qt 5 allocates through glibc on 64-bit, measured and rounded up: a text's header (its
// UTF-16 units come on top), a hash or map node with its share of the buckets, a list's heap-held
// QVariant, a container's header.
constexpr qint64 kTextHead = 32;
constexpr qint64 kNode = 80;
constexpr qint64 kListItem = 40;
constexpr qint64 kContainer = 64;

qint64 textCost(int length)
{
    return kTextHead + 2 * qint64(length);
}

qint64 valueCost(const QVariant& v);

template <class Map>
qint64 mapCost(const Map& map)
{
    qint64 sum = kContainer;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        sum += kNode + textCost(it.key().size()) + valueCost(it.value());
    return sum;
}

qint64 valueCost(const QVariant& v)
{
    switch (v.userType()) {
    case QMetaType::QString:
        return textCost(static_cast<const QString*>(v.constData())->size());
    case QMetaType::QVariantList: {
        const auto& list = *static_cast<const QVariantList*>(v.constData());
        qint64 sum = kContainer;
        for (const QVariant& item : list)
            sum += kListItem + valueCost(item);
        return sum;
    }
    case QMetaType::QVariantMap:
        return mapCost(*static_cast<const QVariantMap*>(v.constData()));
    case QMetaType::QVariantHash:
        return mapCost(*static_cast<const QVariantHash*>(v.constData()));
    default:
        return 0; // numbers, bools and null live inside the QVariant
    }
}

// Counts the members and elements of v at any depth into left; false once it goes below zero.
// Stops there, so the depth it walks is bounded too.
bool withinValues(const rapidjson::Value& v, int& left)
{
    if (v.IsObject()) {
        for (auto m = v.MemberBegin(); m != v.MemberEnd(); ++m)
            if (--left < 0 || !withinValues(m->value, left))
                return false;
    } else if (v.IsArray()) {
        for (auto e = v.Begin(); e != v.End(); ++e)
            if (--left < 0 || !withinValues(*e, left))
                return false;
    }
    return true;
}

} // namespace

qint64 Router::weigh(const SockPackage& pkg)
{
    return pkg.data.size() + (pkg.freeData.isEmpty() ? 0 : mapCost(pkg.freeData));
}

Router::Router()
{
    routes.insert(QString::fromLatin1(ServiceType::Hello), &Router::hello);

    thread = new QThread;
    thread->setObjectName(QStringLiteral("RouterThread"));
    moveToThread(thread);
    thread->start();
}

Router::~Router()
{
    thread->quit();
    thread->wait();
    delete thread;
}

void Router::setFaceServices(const QHash<QString, bool>& services)
{
    // Queued like the frames, so the table is in place before the first one and only this
    // router's thread ever touches it.
    QMetaObject::invokeMethod(
        this,
        [this, services] {
            for (auto it = services.constBegin(); it != services.constEnd(); ++it) {
                routes.insert(it.key(), &Router::facework);
                if (it.value())
                    freeDataTypes.insert(it.key());
            }
        },
        Qt::QueuedConnection);
}

void Router::onClosed(quint64 sock)
{
    emit closed(sock);
}

void Router::route(const QByteArray& pkg, quint64 sock)
{
    rapidjson::Document doc;
    StReqPackage req{QString(), QString()};
    const bool decoded =
        xpack::json_parse(pkg, doc) && xpack::json_decode(static_cast<const rapidjson::Value&>(doc), req);
    const auto it = decoded ? routes.constFind(req.type) : routes.constEnd();
    // Only the face-analysis thread answers; everything else is off the connection's queue now.
    if (it == routes.constEnd() || it.value() != &Router::facework)
        emit dropped(sock, pkg.size());
    if (!decoded)
        return; // the binding has logged why; no reply
    // An empty key is no key: it gets a generated one like a request without any.
    if (req.key.isEmpty())
        req.key = StReqPackage::newKey();

    qDebug() << "------\n\n";
    qDebug() << "Route" << logText(req.type);

    if (req.type == QLatin1String(ServiceType::Quit)) {
        emit quitting();
        // Queued, so the main thread leaves its own event loop.
        QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
        return;
    }
    if (it == routes.constEnd())
        return;
    SockPackage out{req.type, req.key, pkg, QVariantHash()};
    // Read here from the one parse: a second parse with Qt's JSON classes leaks on a repeated key.
    if (freeDataTypes.contains(req.type) && doc.IsObject()) {
        const auto data = doc.FindMember("data");
        if (data != doc.MemberEnd()) {
            // Counted before the map is built: each entry costs far more as a map than on the wire.
            int left = kMaxDataValues;
            if (!withinValues(data->value, left)) {
                qWarning() << "Request data over" << kMaxDataValues << "values, refused" << logText(req.key);
                emit dropped(sock, pkg.size());
                emit answer(xpack::json_encode(StRepPackage(req.type, req.key, ErrInvalidRequest)), sock);
                return;
            }
            out.freeData = xpack::json_free_map(data->value);
        }
    }
    // Told before the request is handed on, so the server counts it before it can be answered.
    const qint64 extra = weigh(out) - pkg.size();
    if (extra > 0)
        emit weighed(sock, extra);
    emit(this->*(it.value()))(out, sock);
}
