#pragma once

#include "common/FaceWorker/FaceWorker.h"

// Answers a service type that has no worker: code 139 without data.
class FWUnknownService : public FaceWorker
{
    Q_OBJECT
public:
    FWUnknownService();
    ~FWUnknownService() override;

    QByteArray work(const SockPackage &pkg) override;
};
