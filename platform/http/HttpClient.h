// Small HTTP client: a request is built from the client, given its handlers and
// sent with exec(); in blocking mode exec() returns only after the request ended.
#pragma once

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;

namespace AeaQt {

class HttpClient;

class HttpRequest
{
public:
    using SuccessHandler = std::function<void(const QByteArray&)>;
    using FailedHandler = std::function<void(QNetworkReply::NetworkError)>;

    // Called with the body when the request finished without a network error.
    HttpRequest& onSuccess(SuccessHandler handler);
    // Called when the request failed, timed out (TimeoutError) or was cut off.
    HttpRequest& onFailed(FailedHandler handler);
    // Whole seconds after which a running request is abandoned; 0 waits forever.
    HttpRequest& timeout(int seconds);
    HttpRequest& timeoutMs(int ms);
    // exec() waits in a local event loop until the request has ended.
    HttpRequest& block(bool on = true);
    HttpRequest& header(const QByteArray& name, const QByteArray& value);
    // Bodies beyond this many bytes are cut off as a failure (UnknownContentError).
    HttpRequest& maxBodySize(qint64 bytes);

    void exec();

private:
    friend class HttpClient;
    HttpRequest(HttpClient* client, const QByteArray& verb, const QUrl& url);

    HttpClient* m_client;
    QByteArray m_verb;
    QUrl m_url;
    QList<QPair<QByteArray, QByteArray>> m_headers;
    SuccessHandler m_success;
    FailedHandler m_failed;
    int m_timeoutMs = 0;
    bool m_block = false;
    qint64 m_maxBody = 4 * 1024 * 1024;
};

class HttpClient : public QObject
{
    Q_OBJECT
public:
    explicit HttpClient(QObject* parent = nullptr);
    ~HttpClient() override;

    HttpRequest get(const QString& url);
    HttpRequest get(const QUrl& url);

    QNetworkAccessManager* manager() const { return m_manager; }

private:
    QNetworkAccessManager* m_manager;
};

} // namespace AeaQt
