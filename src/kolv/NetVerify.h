#pragma once

#include <QObject>
#include <QString>

#include <xpack/json.h>

namespace AeaQt {
class HttpClient;
}

namespace mhttp {

// "https://%1%2" when secure, else "http://%1%2" (host, then path).
QString makeUrl(const QString& host, const QString& path, bool secure);

// The one reachability check of the console: GET https://<App/VerifyHost>/selk/api/ping
// and go on only when the reply says data.open.
class NetVerify : public QObject
{
    Q_OBJECT
public:
    struct Response
    {
        struct Data
        {
            bool open = false;
            XPACK(open)
        };
        int code = -1;
        QString msg;
        Data data;
        XPACK(code, msg, data)
    };

    static constexpr const char* kPingPath = "/selk/api/ping";
    static constexpr int kTimeoutSeconds = 3;

    explicit NetVerify(QObject* parent = nullptr);

    // Blocks until the host answered or about 3 s passed; true only for data.open.
    bool verify();

    // Client shared by the whole console, made on first use in the calling thread.
    static AeaQt::HttpClient& client();
};

} // namespace mhttp
