#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>

// A one-page HTTPS server on the loopback address: answers every request with the
// configured status and body, or never answers when silent.
class HttpsStub : public QTcpServer
{
    Q_OBJECT
public:
    HttpsStub(const QSslCertificate& cert, const QSslKey& key);

    bool start(const QHostAddress& address = QHostAddress::LocalHost);
    QString host() const;  // "<address>:<port>"

    int status = 200;
    QByteArray body;
    bool silent = false;
    QList<QByteArray> requests;  // request heads as received

protected:
    void incomingConnection(qintptr fd) override;

private:
    QSslCertificate m_cert;
    QSslKey m_key;
};

// A self-signed certificate for 127.0.0.1 and localhost, made with openssl in dir.
bool makeCertificate(const QString& dir, QSslCertificate& cert, QSslKey& key);
