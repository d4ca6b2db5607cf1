#pragma once

#include "common/FaceWorker/ReviewConfig.h"
#include "common/protocol/SockPackage.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <xpack/json.h>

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

    // ReviewFaceWorker keeps a copy; the others ignore it.
    virtual void setConfig(const FW::ReviewConfig &conf);

    // Whether the service's output is the photo <ImgDir>/<key>.jpg.
    virtual bool writesKeyPhoto() const { return false; }

protected:
    // work(pkg) of a service whose request record binds its JSON through xpack.
    template <class Req, class Service>
    static QByteArray serve(Service &service, const SockPackage &pkg)
    {
        Req req;
        if (!xpack::json_decode(pkg.data, req))
            return QByteArray();
        return answer(service, req, pkg);
    }

    // The encoded reply to a decoded request, which takes the key the router checked (a generated
    // one when the request had none). The typed work does only its own work: the start and end
    // lines and their timer are kept here for every service.
    template <class Req, class Service>
    static QByteArray answer(Service &service, Req &req, const SockPackage &pkg)
    {
        req.key = pkg.key;
        const QElapsedTimer timer = started(req.type, req.key);
        const auto rep = service.work(req);
        finished(req.type, req.key, rep.code, timer);
        return xpack::json_encode(rep);
    }

private:
    static QElapsedTimer started(const QString &type, const QString &key);
    static void finished(const QString &type, const QString &key, int code, const QElapsedTimer &timer);

    QString m_name;
};

// Base of the workers built on the review engine.
class ReviewFaceWorker : public FaceWorker
{
    Q_OBJECT
public:
    using FaceWorker::FaceWorker;

    void setConfig(const FW::ReviewConfig &conf) override;
    const FW::ReviewConfig &config() const { return cfg; }

protected:
    // The kept configuration under a request's own glasses rule and background colour.
    FW::ReviewConfig requestConfig(bool glasses, const QString &bgColor) const;

    FW::ReviewConfig cfg;
};
