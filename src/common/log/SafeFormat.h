#pragma once

// Formatting and writing that allocate nothing and take no locks, for code that runs inside a signal handler.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace safefmt {

// Appends into a fixed buffer; text that does not fit is cut and `overflow` set, never written past the end.
struct Buffer
{
    char* data;
    size_t capacity;  // including the terminating zero
    size_t length = 0;
    bool overflow = false;

    Buffer(char* d, size_t cap) : data(d), capacity(cap) { if (cap) data[0] = '\0'; }

    Buffer& put(const char* s, size_t n)
    {
        if (!capacity) { overflow = overflow || n; return *this; }
        size_t room = capacity - 1 - length;
        if (n > room) { n = room; overflow = true; }
        memcpy(data + length, s, n);
        length += n;
        data[length] = '\0';
        return *this;
    }
    Buffer& put(const char* s) { return s ? put(s, strlen(s)) : *this; }
    Buffer& put(char c) { return put(&c, 1); }

    Buffer& num(uint64_t v, int width = 0, char pad = '0')
    {
        char tmp[24];
        int n = 0;
        do { tmp[n++] = char('0' + v % 10); v /= 10; } while (v && n < 24);
        for (int i = n; i < width; ++i) put(pad);
        while (n) put(tmp[--n]);
        return *this;
    }
    Buffer& snum(int64_t v)
    {
        if (v < 0) { put('-'); return num(uint64_t(0) - uint64_t(v)); }
        return num(uint64_t(v));
    }
    Buffer& hex(uint64_t v, int width = 0)
    {
        static const char digits[] = "0123456789abcdef";
        char tmp[16];
        int n = 0;
        do { tmp[n++] = digits[v & 15]; v >>= 4; } while (v && n < 16);
        for (int i = n; i < width; ++i) put('0');
        while (n) put(tmp[--n]);
        return *this;
    }
};

struct CivilTime
{
    int year, month, day, hour, minute, second, millisecond;
};

// Calendar fields of a moment given in seconds since the epoch and an offset from UTC in seconds
// (days-from-civil inverse; no time-zone database is touched).
inline CivilTime civilTime(int64_t secs, long nanos, long utcOffset)
{
    int64_t t = secs + utcOffset;
    int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    int64_t rem = t - days * 86400;
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    return CivilTime{int(y), int(m), int(d), int(rem / 3600), int(rem % 3600 / 60), int(rem % 60),
                     int(nanos / 1000000)};
}

inline CivilTime civilNow(long utcOffset)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return civilTime(ts.tv_sec, ts.tv_nsec, utcOffset);
}

// Writes all bytes, retrying after interruptions and short writes.
inline bool writeAll(int fd, const char* p, size_t n)
{
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Opens path for appending without following a link or waiting for a FIFO's reader. A link, a FIFO,
// any other entry that is neither a regular file nor a folder, and a regular file with more than one
// name (a hard link to a file elsewhere) are removed (the name itself, never what it points at) and a
// new file made in its place. -1 on failure.
inline int openAppend(const char* path, mode_t mode)
{
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    int fd = ::open(path, flags | O_NONBLOCK, mode);
    struct stat st{};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    if (fd >= 0)
        ::close(fd);
    else if (::lstat(path, &st) != 0 || (S_ISREG(st.st_mode) && st.st_nlink == 1) || S_ISDIR(st.st_mode))
        return -1;  // nothing to replace: a missing folder, a file we may not write, a folder
    if (::unlink(path) != 0)
        return -1;
    return ::open(path, flags | O_EXCL, mode);
}

// Creates path as a new file; whatever stands there already (a file, a link of either kind, a FIFO)
// makes it fail with EEXIST, untouched. -1 on failure.
inline int createNew(const char* path, mode_t mode)
{
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
}

}  // namespace safefmt
