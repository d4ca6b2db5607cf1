/*
 * Tests NetVerify against HttpsStub on the loopback address, with a freshly made certificate as
 * the only trusted root. Each test points App/VerifyHost at a stub, or at no host at all, then
 * checks the value returned by verify(), the captured log lines, and the request heads the stub
 * recorded. The last two tests use AeaQt::HttpClient directly, for its non-blocking callbacks and
 * its body-size limit. main builds a QCoreApplication before the tests run, because the network
 * classes need it.
 */
#include "HttpsStub.h"

#include "kolv/Config/AppConfig.h"
#include "kolv/NetVerify.h"

#include "LogCapture.h"

#include <HttpClient.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSslConfiguration>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

namespace {

class NetVerifyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Each test gets a new certificate in its own temporary folder.
        ASSERT_TRUE(makeCertificate(dir.path(), cert, key));
        // Our certificate is the only trusted root; peers are still verified.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.setCaCertificates({cert});
        // This changes the process-wide default, so every TLS socket made later trusts only this
        // certificate.
        QSslConfiguration::setDefaultConfiguration(ssl);
        stub = std::make_unique<HttpsStub>(cert, key);
        ASSERT_TRUE(stub->start());
        setHost(stub->host());
        // Cleared so that only messages logged by the test itself are checked.
        log.clear();
    }

    static void setHost(const QString& host) { CAppConfig::instance().set("App/VerifyHost", host); }

    QTemporaryDir dir;
    QSslCertificate cert;
    QSslKey key;
    std::unique_ptr<HttpsStub> stub;
    LogCapture log;
};

TEST_F(NetVerifyTest, MakeUrl)
{
    EXPECT_EQ(mhttp::makeUrl("example.test:8443", "/selk/api/ping", true), "https://example.test:8443/selk/api/ping");
    EXPECT_EQ(mhttp::makeUrl("h", "/p", false), "http://h/p");
    // Host first: a "%2" in the host is not filled with the path.
    EXPECT_EQ(mhttp::makeUrl("a%2", "/p", true), "https://a%2/p");
}

struct ReplyCase
{
    const char* what;
    int status;
    QByteArray body;
    bool open;
};

TEST_F(NetVerifyTest, RepliesDecideTheOutcome)
{
    // As the table checks it: only a 200 reply whose data.open is true or 1 passes; code and msg
    // are ignored, and a text "true", a missing field, a body that is not JSON or an error status
    // all fail.
    const std::vector<ReplyCase> cases = {
        {"open true", 200, R"({"code":0,"msg":"ok","data":{"open":true}})", true},
        {"open true whatever code and msg", 200, R"({"code":403,"msg":"denied","data":{"open":true}})", true},
        {"open false", 200, R"({"code":0,"msg":"ok","data":{"open":false}})", false},
        {"data missing", 200, R"({"code":0,"msg":"ok"})", false},
        {"open missing", 200, R"({"code":0,"msg":"ok","data":{}})", false},
        {"open as 1", 200, R"({"code":0,"msg":"ok","data":{"open":1}})", true},
        {"open as text", 200, R"({"code":0,"msg":"ok","data":{"open":"true"}})", false},
        {"data not an object", 200, R"({"code":0,"msg":"ok","data":true})", false},
        {"not JSON", 200, "<html>open</html>", false},
        {"empty body", 200, "", false},
        {"server error", 500, R"({"code":0,"msg":"ok","data":{"open":true}})", false},
        {"not found", 404, R"({"data":{"open":true}})", false},
    };
    // Each case uses a new NetVerify on a cleared log, and both the start message and the matching
    // result message must appear.
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.what);
        stub->status = c.status;
        stub->body = c.body;
        log.clear();
        mhttp::NetVerify check;
        EXPECT_EQ(check.verify(), c.open);
        EXPECT_TRUE(log.contains("验证网络连接"));
        EXPECT_TRUE(log.contains(c.open ? "网络连接验证通过" : "网络连接验证失败"));
    }
    // One recorded head per case, so verify sends exactly one request each time.
    ASSERT_EQ(stub->requests.size(), int(cases.size()));
    const QByteArray head = stub->requests.front();
    EXPECT_TRUE(head.startsWith("GET /selk/api/ping HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nHost: " + stub->host().toLatin1())) << head.toStdString();
}

TEST_F(NetVerifyTest, SilentHostGivesUpAfterThreeSeconds)
{
    stub->silent = true;
    EXPECT_FALSE(mhttp::NetVerify().verify());
    // The stub received the request but never replied, so the failure must come from the client's
    // timeout.
    EXPECT_EQ(stub->requests.size(), 1);
    EXPECT_TRUE(log.contains("TimeoutError"));
    EXPECT_TRUE(log.contains("网络连接验证失败"));
}

TEST_F(NetVerifyTest, EmptyHostFails)
{
    setHost("");
    EXPECT_FALSE(mhttp::NetVerify().verify());
    EXPECT_TRUE(log.contains("网络连接验证失败"));
    // With no host, verify fails before sending anything.
    EXPECT_TRUE(stub->requests.isEmpty());
}

TEST_F(NetVerifyTest, ClosedPortFails)
{
    const QString host = stub->host();
    // Destroying the stub closes its port, so the saved host now refuses connections.
    stub.reset();
    setHost(host);
    EXPECT_FALSE(mhttp::NetVerify().verify());
    EXPECT_TRUE(log.contains("ConnectionRefusedError"));
}

// TLS verification stays on: a certificate nobody trusts ends the check.
TEST_F(NetVerifyTest, UntrustedCertificateFails)
{
    QTemporaryDir other;
    QSslCertificate strange;
    QSslKey strangeKey;
    ASSERT_TRUE(makeCertificate(other.path(), strange, strangeKey));
    HttpsStub impostor(strange, strangeKey);
    ASSERT_TRUE(impostor.start());
    impostor.body = R"({"code":0,"msg":"ok","data":{"open":true}})";
    setHost(impostor.host());
    EXPECT_FALSE(mhttp::NetVerify().verify());
    EXPECT_TRUE(log.contains("SslHandshakeFailedError"));
    // The handshake fails before any head is sent, so the impostor records nothing.
    EXPECT_TRUE(impostor.requests.isEmpty());
}

// A trusted certificate for another name does not pass either.
TEST_F(NetVerifyTest, CertificateForAnotherNameFails)
{
    HttpsStub elsewhere(cert, key);
    ASSERT_TRUE(elsewhere.start(QHostAddress("127.0.0.2")));
    elsewhere.body = R"({"code":0,"msg":"ok","data":{"open":true}})";
    setHost(elsewhere.host());
    EXPECT_FALSE(mhttp::NetVerify().verify());
    EXPECT_TRUE(log.contains("SslHandshakeFailedError"));
}

// ---- the client on its own -----------------------------------------------------

TEST_F(NetVerifyTest, ClientWithoutBlockingCallsBackLater)
{
    stub->body = "pong";
    QByteArray got;
    bool failed = false;
    AeaQt::HttpClient client;
    client.get(mhttp::makeUrl(stub->host(), "/x", true))
        .onSuccess([&](const QByteArray& body) { got = body; })
        .onFailed([&](QNetworkReply::NetworkError) { failed = true; })
        .timeout(3)
        .exec();
    // Without block(), exec returns before any reply, so nothing has arrived yet.
    EXPECT_TRUE(got.isEmpty());
    QElapsedTimer watch;
    watch.start();
    // Runs events in 50 ms slices for up to 10 s, until a callback fires.
    while (got.isEmpty() && !failed && watch.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(got, "pong");
    EXPECT_FALSE(failed);
}

TEST_F(NetVerifyTest, ClientCutsOffOversizedBodies)
{
    // The 64 KiB body is far over the 1024-byte limit, so the reply must fail with
    // UnknownContentError and success must never fire; block() makes exec wait for the outcome.
    stub->body = QByteArray(64 * 1024, 'x');
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    bool succeeded = false;
    AeaQt::HttpClient client;
    client.get(mhttp::makeUrl(stub->host(), "/x", true))
        .onSuccess([&](const QByteArray&) { succeeded = true; })
        .onFailed([&](QNetworkReply::NetworkError e) { error = e; })
        .maxBodySize(1024)
        .timeout(3)
        .block()
        .exec();
    EXPECT_FALSE(succeeded);
    EXPECT_EQ(error, QNetworkReply::UnknownContentError);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
