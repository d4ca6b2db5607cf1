// A routed request on its way to the face-analysis thread.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QVariantHash>

struct SockPackage {
    QString type;
    QString key;
    QByteArray data; // the whole frame payload; the service decodes its record from it
    // For a service that reads a free map ("OutputCompliancePhoto"): the request's "data" object as
    // the router parsed it (empty when it is no object); empty for the others.
    QVariantHash freeData = {};
};
Q_DECLARE_METATYPE(SockPackage)

// The connection travels beside it as a quint64 serial number (0: none), never as a
// pointer, so a reply can never reach a later connection at a reused address.
// Write it as "quint64" in signals and slots: Qt queues that type by name.
