// Requests cut from a connection and not yet answered, counted in bytes per connection. The
// server's, the router's and the face-analysis thread share it: the server stops a connection that
// queues too much, and the face-analysis thread drops what a closed connection left waiting.
#pragma once

#include <QHash>
#include <QMutex>
#include <QtGlobal>

class ConnLedger
{
public:
    // Past this the server closes the connection, as it does for its receive buffer.
    static constexpr qint64 kMaxQueued = 64 * 1024 * 1024;

    static ConnLedger &instance();

    // Serial number of a new connection; never 0, never reused.
    quint64 open();
    // Its requests still waiting are dropped from now on.
    void close(quint64 id);
    // False only for a closed connection whose requests still wait; 0 (no connection) is open.
    bool isOpen(quint64 id) const;
    // Counts a request handed on; the connection's new total.
    qint64 queue(quint64 id, qint64 bytes);
    // A request answered or dropped.
    void done(quint64 id, qint64 bytes);
    qint64 queued(quint64 id) const;

private:
    struct Entry
    {
        bool open = true;
        qint64 queued = 0;
    };

    mutable QMutex lock;
    QHash<quint64, Entry> entries;
    quint64 last = 0;
};
