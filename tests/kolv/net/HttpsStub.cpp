/*
 * Provides a small HTTPS server for the network tests. It listens on a free port, wraps each
 * accepted connection in a QSslSocket that uses the given certificate and key, and collects bytes
 * until the blank line that ends the request head. It then records the head and replies with the
 * configured status and body before closing, unless silent is set. makeCertificate produces the
 * certificate and key by running the openssl tool.
 */
#include "HttpsStub.h"

#include <QFile>
#include <QProcess>
#include <QSslSocket>

HttpsStub::HttpsStub(const QSslCertificate& cert, const QSslKey& key) : m_cert(cert), m_key(key) {}

bool HttpsStub::start(const QHostAddress& address)
{
    // Port 0 lets the system choose a free port; host() reports it afterwards.
    return listen(address, 0);
}

QString HttpsStub::host() const
{
    return QString("%1:%2").arg(serverAddress().toString()).arg(serverPort());
}

void HttpsStub::incomingConnection(qintptr fd)
{
    auto* socket = new QSslSocket(this);
    // If the descriptor cannot be taken, the connection is dropped.
    if (!socket->setSocketDescriptor(fd)) {
        delete socket;
        return;
    }
    socket->setLocalCertificate(m_cert);
    socket->setPrivateKey(m_key);
    auto* buffer = new QByteArray;
    // The buffer belongs to the socket and is freed when the socket is destroyed.
    connect(socket, &QObject::destroyed, [buffer] { delete buffer; });
    connect(socket, &QSslSocket::readyRead, this, [this, socket, buffer] {
        buffer->append(socket->readAll());
        // Only the head matters: the request is answered once "\r\n\r\n" arrives, and anything
        // after it is discarded with the cleared buffer.
        const int end = buffer->indexOf("\r\n\r\n");
        if (end < 0)
            return;
        requests.append(buffer->left(end));
        buffer->clear();
        // When silent, the head is still recorded, but the socket stays open with no reply, so the
        // client has to give up on its own.
        if (silent)
            return;
        // Content-Length is taken from the body size, and "Connection: close" matches the
        // disconnect that follows the write.
        const QByteArray head = QString("HTTP/1.1 %1 Stub\r\nContent-Type: application/json\r\n"
                                        "Content-Length: %2\r\nConnection: close\r\n\r\n")
                                    .arg(status)
                                    .arg(body.size())
                                    .toLatin1();
        socket->write(head + body);
        socket->disconnectFromHost();
    });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    // The handshake starts only after every handler is connected.
    socket->startServerEncryption();
}

bool makeCertificate(const QString& dir, QSslCertificate& cert, QSslKey& key)
{
    const QString certPath = dir + "/cert.pem";
    const QString keyPath = dir + "/key.pem";
    QProcess openssl;
    // Makes a P-256 key without a passphrase and a self-signed certificate with short validity,
    // named for localhost and 127.0.0.1.
    openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                              "-nodes", "-keyout", keyPath, "-out", certPath, "-days", "2", "-subj",
                              "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // A missing openssl, a run longer than 30 s or a non-zero exit all give false.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        return false;
    QFile c(certPath), k(keyPath);
    if (!c.open(QIODevice::ReadOnly) || !k.open(QIODevice::ReadOnly))
        return false;
    cert = QSslCertificate(c.readAll(), QSsl::Pem);
    key = QSslKey(k.readAll(), QSsl::Ec, QSsl::Pem);
    // Both files must parse, or the result is false.
    return !cert.isNull() && !key.isNull();
}
