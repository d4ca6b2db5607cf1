// A routed request on its way to the face-analysis thread.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

struct SockPackage {
    QString type;
    QString key;
    QByteArray data; // the whole frame payload; the service decodes its record from it
};
Q_DECLARE_METATYPE(SockPackage)

// The connection travels beside it as a quint64 serial number (0: none), never as a
// pointer, so a reply can never reach a later connection at a reused address.
// Write it as "quint64" in signals and slots: Qt queues that type by name.
