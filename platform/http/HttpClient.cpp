/*
 * Sends requests through the client's shared network manager and hands each outcome to the success
 * or the failed handler, once at most. The HttpRequest setters only record options; exec() copies
 * the handlers into a shared Pending state that the timer, the size check and the finished
 * callback all reach. A timeout or an oversized body records its own error before aborting, so
 * that error is reported instead of the abort's. In blocking mode exec() runs a local event loop
 * and finishes the request itself if that loop ends first.
 */
#include "HttpClient.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QTimer>

#include <memory>

namespace AeaQt {

HttpRequest::HttpRequest(HttpClient* client, const QByteArray& verb, const QUrl& url)
    : m_client(client), m_verb(verb), m_url(url)
{
}

HttpRequest& HttpRequest::onSuccess(SuccessHandler handler)
{
    m_success = std::move(handler);
    return *this;
}

HttpRequest& HttpRequest::onFailed(FailedHandler handler)
{
    m_failed = std::move(handler);
    return *this;
}

HttpRequest& HttpRequest::timeout(int seconds)
{
    // Negative and zero both mean no limit: timeout(3) gives 3000 ms, timeout(-1) gives 0.
    return timeoutMs(seconds > 0 ? seconds * 1000 : 0);
}

HttpRequest& HttpRequest::timeoutMs(int ms)
{
    m_timeoutMs = ms > 0 ? ms : 0;
    return *this;
}

HttpRequest& HttpRequest::block(bool on)
{
    m_block = on;
    return *this;
}

HttpRequest& HttpRequest::header(const QByteArray& name, const QByteArray& value)
{
    m_headers.append({name, value});
    return *this;
}

HttpRequest& HttpRequest::maxBodySize(qint64 bytes)
{
    m_maxBody = bytes;
    return *this;
}

namespace {

// What one running request needs after exec() has returned (non-blocking mode).
struct Pending
{
    HttpRequest::SuccessHandler success;
    HttpRequest::FailedHandler failed;
    QNetworkReply::NetworkError forced = QNetworkReply::NoError;
    bool done = false;
};

} // namespace

void HttpRequest::exec()
{
    QNetworkRequest request(m_url);
    for (const auto& h : qAsConst(m_headers))
        request.setRawHeader(h.first, h.second);
    // Peers are always verified; nothing here ever ignores TLS errors.
    QSslConfiguration ssl = request.sslConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    request.setSslConfiguration(ssl);

    // Shared, so the callbacks still hold the handlers after a non-blocking exec() has returned;
    // later changes to this HttpRequest do not reach a running request.
    auto state = std::make_shared<Pending>();
    state->success = m_success;
    state->failed = m_failed;

    QNetworkReply* reply = m_client->manager()->sendCustomRequest(request, m_verb);
    QPointer<QNetworkReply> guard(reply);

    QTimer* timer = nullptr;
    if (m_timeoutMs > 0) {
        // Parented to the reply, so the timer goes away with it.
        timer = new QTimer(reply);
        timer->setSingleShot(true);
        // A coarse timer may fire up to 5 % early; the limit is a promise to the caller.
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, reply, [reply, state] {
            state->forced = QNetworkReply::TimeoutError;
            reply->abort();
        });
        timer->start(m_timeoutMs);
    }
    const qint64 maxBody = m_maxBody;
    if (maxBody > 0) {
        QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                         [reply, state, maxBody](qint64 received, qint64) {
                             // Progress fires many times; only the first fault is kept. With the 4
                             // MiB default, 5 MiB received sets UnknownContentError once.
                             if (received > maxBody && state->forced == QNetworkReply::NoError) {
                                 state->forced = QNetworkReply::UnknownContentError;
                                 reply->abort();
                             }
                         });
    }

    auto finish = [reply, state] {
        // Both the finished signal and the blocking path below may call this; the flag keeps the
        // handlers to one call.
        if (state->done)
            return;
        state->done = true;
        // An abort alone reads as OperationCanceledError, so a recorded cause takes precedence.
        QNetworkReply::NetworkError error = state->forced != QNetworkReply::NoError ? state->forced : reply->error();
        if (error == QNetworkReply::NoError) {
            const QByteArray body = reply->readAll();
            if (state->success)
                state->success(body);
        } else if (state->failed) {
            state->failed(error);
        }
        // Deferred, because this runs inside the reply's own signal.
        reply->deleteLater();
    };
    QObject::connect(reply, &QNetworkReply::finished, reply, finish);

    if (!m_block)
        return;
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A request that failed at once may already have finished.
    if (!state->done && !reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    // The guard checks that the reply still exists before it is touched.
    if (guard && !state->done) {
        // The loop also ends when the application quits; the request is then given up.
        if (!reply->isFinished()) {
            state->forced = QNetworkReply::OperationCanceledError;
            reply->abort();
        }
        if (!state->done)
            finish();
    }
}

HttpClient::HttpClient(QObject* parent)
    : QObject(parent), m_manager(new QNetworkAccessManager(this))
{
}

HttpClient::~HttpClient() = default;

HttpRequest HttpClient::get(const QString& url)
{
    return get(QUrl(url));
}

HttpRequest HttpClient::get(const QUrl& url)
{
    return HttpRequest(this, "GET", url);
}

} // namespace AeaQt
