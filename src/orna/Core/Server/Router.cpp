#include "orna/Core/Server/Router.h"

#include "common/protocol/LogText.h"
#include "common/protocol/Package.h"
#include "common/protocol/ServiceType.h"

#include <QCoreApplication>
#include <QDebug>
#include <QThread>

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
        if (data != doc.MemberEnd())
            out.freeData = xpack::json_free_map(data->value);
    }
    emit(this->*(it.value()))(out, sock);
}
