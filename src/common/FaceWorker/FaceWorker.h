#pragma once

#include "common/FaceWorker/ReviewConfig.h"
#include "orna/Core/Server/SockPackage.h"

#include <QByteArray>
#include <QObject>
#include <QString>

// Base of the per-service face workers; the pool files each worker under its service name.
class FaceWorker : public QObject
{
    Q_OBJECT
public:
    explicit FaceWorker(const QString &name, QObject *parent = nullptr);
    ~FaceWorker() override;

    const QString &name() const { return m_name; }

    // The encoded reply, or empty bytes when the request's own record cannot be decoded.
    virtual QByteArray work(const SockPackage &pkg) = 0;

    // The review-based workers keep a copy; the others ignore it.
    virtual void setConfig(const FW::ReviewConfig &conf);

private:
    QString m_name;
};
