/*
 * Checks with one blocking GET whether the configured verify host reports the service as open;
 * makeUrl joins scheme, host and path, and every request goes through one HTTP client made on
 * first use.
 */
#include "NetVerify.h"

#include "kolv/Config/AppConfig.h"

#include <HttpClient.h>

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

namespace mhttp {

QString makeUrl(const QString& host, const QString& path, bool secure)
{
    return QString(secure ? "https://%1%2" : "http://%1%2").arg(host, path);
}

NetVerify::NetVerify(QObject* parent) : QObject(parent) {}

AeaQt::HttpClient& NetVerify::client()
{
    // Parented to the application so it goes before the application does.
    static QPointer<AeaQt::HttpClient> instance;
    if (!instance)
        instance = new AeaQt::HttpClient(QCoreApplication::instance());
    return *instance;
}

bool NetVerify::verify()
{
    qInfo() << "验证网络连接";
    const QString host = CAppConfig::instance().getString("App/VerifyHost", "");
    const QString url = makeUrl(host, kPingPath, true);

    // ok stays false on failure, on timeout or when the body does not decode; the success handler
    // sets it only from data.open, and block() makes exec() wait so the captured reference is
    // still alive.
    bool ok = false;
    client()
        .get(url)
        .onSuccess([&ok](const QByteArray& body) {
            Response rep;
            if (xpack::json_decode(body, rep))
                ok = rep.data.open;
        })
        .onFailed([](QNetworkReply::NetworkError error) { qWarning() << "verify failed" << error; })
        .timeout(kTimeoutSeconds)
        .block()
        .exec();

    qInfo() << (ok ? "网络连接验证通过" : "网络连接验证失败");
    return ok;
}

} // namespace mhttp
