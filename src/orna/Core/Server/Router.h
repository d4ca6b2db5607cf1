// Decodes each frame's envelope in a thread of its own and dispatches it.
#pragma once

#include "common/protocol/SockPackage.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

class QThread;

class Router : public QObject {
    Q_OBJECT
public:
    Router();
    ~Router() override;

    QThread* workThread() const { return thread; }

signals:
    // "Hello": accepted, nothing is connected to it.
    void hello(const SockPackage& pkg, quint64 sock);
    // Every type of the service table (FW::services); connected to FaceCenter::work.
    void facework(const SockPackage& pkg, quint64 sock);

public slots:
    // One frame's payload and its connection serial.
    void route(const QByteArray& pkg, quint64 sock);

private:
    using Signal = void (Router::*)(const SockPackage&, quint64);
    QThread* thread = nullptr;
    QMap<QString, Signal> routes;
};
