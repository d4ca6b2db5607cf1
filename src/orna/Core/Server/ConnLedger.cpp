/*
 * Counts per connection serial, under one mutex, the bytes of requests still waiting, and keeps a
 * closed connection's entry until done() brings its count to zero or below.
 */
#include "orna/Core/Server/ConnLedger.h"

#include <QMutexLocker>

ConnLedger &ConnLedger::instance()
{
    static ConnLedger ledger;
    return ledger;
}

quint64 ConnLedger::open()
{
    QMutexLocker guard(&lock);
    // Pre-incremented, so the first serial is 1 and 0 is never handed out.
    const quint64 id = ++last;
    entries.insert(id, Entry());
    return id;
}

void ConnLedger::close(quint64 id)
{
    QMutexLocker guard(&lock);
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    if (it->queued <= 0)
        entries.erase(it);
    else
        it->open = false;
}

bool ConnLedger::isOpen(quint64 id) const
{
    QMutexLocker guard(&lock);
    const auto it = entries.constFind(id);
    // An unknown serial, including one already erased, reads as open.
    return it == entries.constEnd() || it->open;
}

qint64 ConnLedger::queue(quint64 id, qint64 bytes)
{
    QMutexLocker guard(&lock);
    const auto it = entries.find(id);
    if (it == entries.end())
        return 0;
    it->queued += bytes;
    return it->queued;
}

void ConnLedger::done(quint64 id, qint64 bytes)
{
    QMutexLocker guard(&lock);
    const auto it = entries.find(id);
    if (it == entries.end())
        return;
    it->queued -= bytes;
    if (!it->open && it->queued <= 0)
        entries.erase(it);
}

qint64 ConnLedger::queued(quint64 id) const
{
    QMutexLocker guard(&lock);
    // An unknown serial yields a default Entry, so 0.
    return entries.value(id).queued;
}
