// The worker's photo services, one row each. The router hands exactly these types to the
// face-analysis thread and the factory builds their workers from these rows, so a new service
// is its own worker file plus one row here.
#pragma once

#include <QString>
#include <QVector>

class FaceWorker;

namespace FW {

struct Service {
    const char *type;         // its ServiceType string
    FaceWorker *(*create)();  // a new worker with its own settings
    bool reviewConfig;        // also gets a fresh configuration from loadReviewConf
    bool freeData = false;    // reads its request's data as a free map, which the router fills in
};

// In the order the router lists them.
const QVector<Service> &services();

// The row of a type (compared exactly), or null.
const Service *findService(const QString &type);

} // namespace FW
