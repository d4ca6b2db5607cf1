// Gives large releases of heap memory back to the system.
#pragma once

#include <QtGlobal>

#ifdef __GLIBC__
#include <malloc.h>
#endif

// glibc keeps freed chunks in its arenas (one per thread that allocated), so without this the
// worker would stay at its peak after the clients that filled it have gone.
inline void returnFreedMemory(qint64 freed)
{
    constexpr qint64 kWorthTrimming = 16 * 1024 * 1024;
#ifdef __GLIBC__
    if (freed >= kWorthTrimming)
        malloc_trim(0);
#else
    Q_UNUSED(freed)
#endif
}
