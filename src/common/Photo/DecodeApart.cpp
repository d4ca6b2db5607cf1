#include "common/Photo/DecodeApart.h"

#include "common/Photo/ImageHeader.h"
#include "common/Photo/StderrToLog.h"
#include "common/protocol/ErrorCode.h"
#include "common/protocol/LogText.h"
#include "common/protocol/ReplacingFile.h"

#include <QByteArray>
#include <QDebug>
#include <QFile>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace FW {

namespace {

constexpr int kChannelFd = 3;
// The pixels come back through one memory file that lives as long as the worker: its first page
// says how much of it the next child should make ready, the pixels start on the second.
constexpr int kPixelsFd = 4;
constexpr size_t kPage = 4096;
constexpr size_t kPixelCapacity = size_t(kMaxDecodePixels) * 3;
constexpr size_t kPixelMap = kPage + kPixelCapacity;
// A child touches this much of the pixel memory before it takes a photo, so that the decoder
// writes into pages already its own; beyond it, the pages of one large photo are let go.
constexpr size_t kReadyMax = 64u << 20;
constexpr size_t kHeapReady = 4u << 20;
constexpr quint32 kMagic = 0x6b6f6c76;

// How a child ends besides 0.
constexpr int kExitUndecodable = 2;
constexpr int kExitNoMemory = 3;
constexpr int kExitWriteFailed = 4;
constexpr int kExitNoInput = 5;
constexpr int kExitNotReplied = 6;
constexpr int kExitChannelEnded = 7;

// The host itself never stalls: only a stopped or frozen host would pass this, which no honest
// photo on however busy a machine comes near.
constexpr int kHostSilentMs = 300 * 1000;

struct Request
{
    quint32 magic;
    quint32 trial;
    qint32 cpuSeconds;
    qint64 memoryBytes;
    qint64 expectedBytes; // the pixels of the size the header declares; 0 when unknown
};

// A request hands over the photo's bytes and a file for the decoder's warnings.
constexpr int kRequestFds = 2;

struct Control
{
    qint64 ready; // what the next child makes ready
};

struct Reply
{
    quint32 magic;
    qint32 started; // 0 when the host could not fork
    qint32 exited;  // WIFEXITED
    qint32 code;    // exit code or signal
    qint64 cpuMicros;
    qint64 peakKB;
    qint32 rows; // decoded: the pixels (CV_8UC3) in the pixel memory
    qint32 cols;
};

// ---------- host and child ----------

qint64 cpuMicrosOf(const rusage &usage)
{
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec
           + usage.ru_stime.tv_usec;
}

// Private writable memory the process holds now (VmData), which the data limit counts from.
long long dataBytesNow()
{
    const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    const char *line = std::strstr(buf, "\nVmData:");
    return line ? std::atoll(line + 8) * 1024 : 0;
}

// Receives one request and the memory files it names; 1, 0 at the end of the channel, -1.
int receiveRequest(Request &req, int fds[kRequestFds])
{
    char control[CMSG_SPACE(kRequestFds * sizeof(int))];
    std::memset(control, 0, sizeof control);
    iovec iov{&req, sizeof req};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(kChannelFd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return n == 0 ? 0 : -1;
    int got = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const int count = int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (got < kRequestFds)
                fds[got++] = fd;
            else
                ::close(fd);
        }
    }
    if (size_t(n) != sizeof req || req.magic != kMagic || got != kRequestFds) {
        for (int i = 0; i < got; ++i)
            ::close(fds[i]);
        return -1;
    }
    return 1;
}

// Gives the decoder the memory file's pixels when it asks for exactly their size, once; any
// other buffer comes from the heap as usual.
class SharedPixels : public cv::MatAllocator
{
public:
    uchar *pixels = nullptr;
    size_t pixelBytes = 0;

    cv::UMatData *allocate(int dims, const int *sizes, int type, void *data0, size_t *step, cv::AccessFlag,
                           cv::UMatUsageFlags) const override
    {
        size_t total = CV_ELEM_SIZE(type);
        for (int i = dims - 1; i >= 0; --i) {
            if (step) {
                if (data0 && step[i] != cv::Mat::AUTO_STEP)
                    total = step[i];
                else
                    step[i] = total;
            }
            total *= size_t(sizes[i]);
        }
        uchar *data = static_cast<uchar *>(data0);
        if (!data) {
            if (pixels && !given && total == pixelBytes) {
                data = pixels;
                given = true;
            } else {
                data = static_cast<uchar *>(cv::fastMalloc(total));
            }
        }
        auto *u = new cv::UMatData(this);
        u->data = u->origdata = data;
        u->size = total;
        if (data0)
            u->flags |= cv::UMatData::USER_ALLOCATED;
        return u;
    }

    bool allocate(cv::UMatData *u, cv::AccessFlag, cv::UMatUsageFlags) const override { return u != nullptr; }

    void deallocate(cv::UMatData *u) const override
    {
        if (!u)
            return;
        if (!(u->flags & cv::UMatData::USER_ALLOCATED)) {
            if (u->origdata == pixels)
                given = false;
            else
                cv::fastFree(u->origdata);
        }
        delete u;
    }

private:
    mutable bool given = false;
};

// The child's own word: sent on the channel, then it ends with 0; the host answers for a child
// that ended without one.
[[noreturn]] void finish(int code, int rows = 0, int cols = 0)
{
    std::fflush(stderr);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const Reply reply{kMagic, 1, 1, code, cpuMicrosOf(usage), qint64(usage.ru_maxrss), rows, cols};
    ::_exit(writeAll(kChannelFd, &reply, sizeof reply) ? 0 : kExitNotReplied);
}

// The pixel memory as a child maps it: the whole capacity, of which the file holds a part.
struct PixelMemory
{
    uchar *map = nullptr;
    size_t fileBytes = 0;

    Control *control() const { return reinterpret_cast<Control *>(map); }
    uchar *pixels() const { return map + kPage; }
};

PixelMemory mapPixels()
{
    PixelMemory m;
    struct stat st;
    if (::fstat(kPixelsFd, &st) != 0 || size_t(st.st_size) < kPage)
        return m;
    void *map = ::mmap(nullptr, kPixelMap, PROT_READ | PROT_WRITE, MAP_SHARED, kPixelsFd, 0);
    if (map == MAP_FAILED)
        return m;
    m.map = static_cast<uchar *>(map);
    m.fileBytes = size_t(st.st_size);
    return m;
}

// A spare child: forked ahead of the next photo, so that the photo waits neither for the fork nor
// for the pages the decoder writes into (each first touch of a page costs a trap, which on a
// virtual machine is dear). It takes one request off the channel, tells the host so on `took`,
// decodes under the bounds the kernel holds it to, answers and ends.
[[noreturn]] void runChild(int took)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    SharedPixels into;
    const PixelMemory memory = mapPixels();
    // Pages are touched in runs between looks at the channel: a photo already waiting is taken at
    // once rather than kept waiting for what would only have sped it up. The pixel memory is only
    // read here: the worker may still be copying the last photo out of it.
    const auto touch = [](uchar *from, size_t bytes, bool write) {
        constexpr size_t kRun = 64 * kPage;
        for (size_t at = 0; at < bytes; at += kRun) {
            pollfd waiting{kChannelFd, POLLIN, 0};
            if (::poll(&waiting, 1, 0) != 0)
                return;
            const size_t run = std::min(kRun, bytes - at);
            // Made present and writable as a write would, without changing a byte.
            ::madvise(from + at, run, MADV_POPULATE_WRITE);
            for (size_t page = 0; page < run; page += kPage) {
                volatile uchar *const p = from + at + page;
                if (write)
                    *p = 0;
                else
                    (void)*p;
            }
        }
    };
    if (memory.map) {
        size_t ready = size_t(std::max<qint64>(0, memory.control()->ready));
        ready = std::min({ready, kReadyMax, memory.fileBytes - kPage});
        touch(memory.pixels(), ready, false);
    }
    // The same for the decoder's own buffers and the photo's bytes: heap pages of this process's
    // own, touched now and kept by the allocator for them.
    ::mallopt(M_MMAP_THRESHOLD, int(2 * kHeapReady));
    ::mallopt(M_TRIM_THRESHOLD, int(4 * kHeapReady));
    if (void *warm = std::malloc(kHeapReady)) {
        touch(static_cast<uchar *>(warm), kHeapReady, true);
        std::free(warm);
    }

    Request req;
    int fds[kRequestFds];
    const int got = receiveRequest(req, fds);
    if (got == 0)
        ::_exit(kExitChannelEnded);
    while (::write(took, "1", 1) < 0 && errno == EINTR) {
    }
    ::close(took);
    if (got < 0 || !memory.map)
        finish(kExitNoInput);
    const int in = fds[0], err = fds[1];
    ::dup2(err, STDERR_FILENO);
    const rlimit core{0, 0};
    ::setrlimit(RLIMIT_CORE, &core);
    const rlim_t cpu = rlim_t(std::max(1, req.cpuSeconds));
    // SIGXCPU at the bound; SIGKILL a second later for a decoder that catches it.
    const rlimit cpuLimit{cpu, cpu + 1};
    ::setrlimit(RLIMIT_CPU, &cpuLimit);
    const rlim_t data = rlim_t(dataBytesNow() + std::max<qint64>(req.memoryBytes, 1 << 20));
    const rlimit dataLimit{data, data};
    ::setrlimit(RLIMIT_DATA, &dataLimit);

    struct stat st;
    if (::fstat(in, &st) != 0)
        finish(kExitNoInput);
    const size_t size = size_t(st.st_size);
    // Read into the heap made ready above where it fits; mapped where it does not.
    void *bytes = nullptr;
    if (size > 0 && size <= kHeapReady / 2 && (bytes = std::malloc(size))) {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(in, static_cast<char *>(bytes) + done, size - done, off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                finish(kExitNoInput);
            done += size_t(n);
        }
    } else if (size > 0) {
        bytes = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, in, 0);
        if (bytes == MAP_FAILED)
            finish(kExitNoInput);
    }

    switch (DecodeTrial(req.trial)) {
    case DecodeTrial::Spin: {
        volatile unsigned long long turns = 0;
        for (;;)
            turns = turns + 1;
    }
    case DecodeTrial::Allocate:
        for (;;) {
            constexpr size_t kStep = 32u << 20;
            void *block = std::malloc(kStep);
            if (!block)
                finish(kExitNoMemory);
            // The limit counts what is asked for, touched or not; one page each keeps the trial
            // quick on a machine whose page faults are dear.
            static_cast<volatile char *>(block)[0] = 1;
        }
    case DecodeTrial::Decode:
        break;
    }

    // Where the header's size is right, the decoder writes straight into the pixel memory.
    if (req.expectedBytes > 0 && size_t(req.expectedBytes) <= memory.fileBytes - kPage) {
        into.pixels = memory.pixels();
        into.pixelBytes = size_t(req.expectedBytes);
    }
    cv::Mat image;
    image.allocator = &into;
    try {
        const cv::Mat raw(1, int(size), CV_8UC1, bytes);
        // Empty whenever the decoder failed, header or data.
        if (size > 0)
            cv::imdecode(raw, cv::IMREAD_COLOR, &image);
    } catch (const std::bad_alloc &) {
        finish(kExitNoMemory);
    } catch (const cv::Exception &e) {
        if (e.code == cv::Error::StsNoMem)
            finish(kExitNoMemory);
        std::fprintf(stderr, "%s\n", e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
    }
    if (image.empty() || image.type() != CV_8UC3)
        finish(kExitUndecodable);
    if (!into.pixels || image.data != into.pixels || !image.isContinuous()) {
        // Another size (an orientation tag turns it, say): copied over.
        if (!image.isContinuous())
            image = image.clone();
        const size_t pixelBytes = image.total() * image.elemSize();
        struct stat now;
        if (::fstat(kPixelsFd, &now) != 0)
            finish(kExitWriteFailed);
        // The file only ever grows while the worker lives, so no mapping of it loses its end.
        if (size_t(now.st_size) < kPage + pixelBytes && ::ftruncate(kPixelsFd, off_t(kPage + pixelBytes)) != 0)
            finish(kExitWriteFailed);
        std::memcpy(memory.pixels(), image.data, pixelBytes);
    }
    finish(0, image.rows, image.cols);
}

// ---------- worker side ----------

struct Host
{
    pid_t pid = 0;
    int fd = -1;
};

// The worker's side of the pixel memory: made once and never mapped here, so that its pages are
// not counted twice in the worker's memory; the pixels are copied out with pread.
struct Pixels
{
    int fd = -1;
    size_t fileBytes = 0;
};

Pixels &pixels()
{
    static Pixels p;
    return p;
}

bool makePixels()
{
    Pixels &p = pixels();
    if (p.fd >= 0)
        return true;
    const int fd = ::memfd_create("pixels", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    if (::ftruncate(fd, off_t(kPage)) != 0) {
        ::close(fd);
        return false;
    }
    p.fd = fd;
    p.fileBytes = kPage;
    return true;
}

bool growPixels(size_t bytes)
{
    Pixels &p = pixels();
    struct stat st;
    if (::fstat(p.fd, &st) != 0)
        return false;
    p.fileBytes = size_t(st.st_size);
    if (p.fileBytes >= kPage + bytes)
        return true;
    if (::ftruncate(p.fd, off_t(kPage + bytes)) != 0)
        return false;
    p.fileBytes = kPage + bytes;
    return true;
}

std::mutex &hostLock()
{
    static std::mutex lock;
    return lock;
}

Host &host()
{
    static Host h;
    return h;
}

QString &hostProgram()
{
    static QString program;
    return program;
}

bool &apart()
{
    static bool on = false;
    return on;
}

void dropHost()
{
    Host &h = host();
    if (h.fd >= 0)
        ::close(h.fd);
    if (h.pid > 0) {
        ::kill(h.pid, SIGKILL);
        while (::waitpid(h.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    h = Host();
}

bool startHost()
{
    int sv[2];
    if (!makePixels() || ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        qWarning() << "Photo decoder not started:" << std::strerror(errno);
        return false;
    }
    // Above the numbers they take in the host: dup2 onto the same number would keep
    // close-on-exec, and one onto the other's number would lose it.
    const int channel = ::fcntl(sv[1], F_DUPFD_CLOEXEC, kPixelsFd + 1);
    ::close(sv[1]);
    sv[1] = channel;
    const int pixelsFd = ::fcntl(pixels().fd, F_DUPFD_CLOEXEC, kPixelsFd + 1);
    if (channel < 0 || pixelsFd < 0) {
        ::close(sv[0]);
        if (channel >= 0)
            ::close(channel);
        if (pixelsFd >= 0)
            ::close(pixelsFd);
        qWarning() << "Photo decoder not started:" << std::strerror(errno);
        return false;
    }
    const QByteArray program =
        hostProgram().isEmpty() ? QByteArray("/proc/self/exe") : QFile::encodeName(hostProgram());
    // Its own name in process lists, not /proc/self/exe.
    char self[4096];
    const ssize_t selfLength = hostProgram().isEmpty() ? ::readlink("/proc/self/exe", self, sizeof self - 1) : -1;
    const QByteArray name = selfLength > 0 ? QByteArray(self, int(selfLength)) : program;
    const QByteArray parent = QByteArray::number(qlonglong(::getpid()));
    char *argv[] = {const_cast<char *>(name.constData()), const_cast<char *>(kDecodeHostArg),
                    const_cast<char *>(parent.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, sv[1], kChannelFd);
    posix_spawn_file_actions_adddup2(&actions, pixelsFd, kPixelsFd);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(sv[1]);
    ::close(pixelsFd);
    if (rc != 0) {
        ::close(sv[0]);
        qWarning() << "Photo decoder not started:" << std::strerror(rc);
        return false;
    }
    host().pid = pid;
    host().fd = sv[0];
    return true;
}

bool sendRequest(const Request &req, const int fds[kRequestFds])
{
    char control[CMSG_SPACE(kRequestFds * sizeof(int))];
    std::memset(control, 0, sizeof control);
    iovec iov{const_cast<Request *>(&req), sizeof req};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(kRequestFds * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, kRequestFds * sizeof(int));
    ssize_t n;
    do {
        n = ::sendmsg(host().fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof req);
}

enum class Wait { Replied, Ended, Silent };

Wait awaitReply(Reply &reply)
{
    pollfd p{host().fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, kHostSilentMs);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0)
        return Wait::Silent;
    ssize_t n;
    do {
        n = ::recv(host().fd, &reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof reply) && reply.magic == kMagic ? Wait::Replied : Wait::Ended;
}

int memoryFile(const char *name)
{
    return ::memfd_create(name, MFD_CLOEXEC);
}

struct Fds
{
    int in = -1, err = -1;
    ~Fds()
    {
        for (int fd : {in, err})
            if (fd >= 0)
                ::close(fd);
    }
};

// Copies the decoded pixels out of the pixel memory; the pages of a photo larger than the next
// child makes ready are let go.
bool readPixels(const Reply &reply, cv::Mat &image)
{
    if (reply.rows <= 0 || reply.cols <= 0)
        return false;
    const size_t bytes = size_t(reply.rows) * size_t(reply.cols) * 3;
    Pixels &p = pixels();
    if (bytes > kPixelCapacity || !growPixels(0) || p.fileBytes < kPage + bytes)
        return false;
    image.create(reply.rows, reply.cols, CV_8UC3);
    for (size_t done = 0; done < bytes;) {
        const ssize_t n = ::pread(p.fd, image.data + done, bytes - done, off_t(kPage + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            image.release();
            return false;
        }
        done += size_t(n);
    }
    if (bytes > kReadyMax)
        ::fallocate(p.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(kPage), off_t(bytes));
    // What the next child makes ready: a hint only, so a failed write costs nothing but time.
    const Control next{qint64(std::min(bytes, kReadyMax))};
    (void)::pwrite(p.fd, &next, sizeof next, 0);
    return true;
}

// The decoders' own words (OpenCV names a failed allocation), to tell a reached ceiling.
bool saysOutOfMemory(int err)
{
    QByteArray text(4096, Qt::Uninitialized);
    const ssize_t n = ::pread(err, text.data(), size_t(text.size()), 0);
    if (n <= 0)
        return false;
    text.truncate(int(n));
    text = text.toLower();
    return text.contains("insufficient memory") || text.contains("out of memory")
           || text.contains("failed to allocate") || text.contains("cannot allocate");
}

// The image library sets itself up at its first decoding (its codec table, its CPU dispatch and
// each format library's tables): done once here, each child starts from it instead of paying for
// it again with every photo. Nothing here starts a thread, so forking stays safe.
void warmUp()
{
    const cv::Mat tiny(8, 8, CV_8UC3, cv::Scalar(40, 80, 120));
    for (const char *ext : {".jpg", ".png", ".bmp", ".tiff", ".webp"}) {
        std::vector<uchar> bytes;
        try {
            if (cv::imencode(ext, tiny, bytes))
                cv::imdecode(bytes, cv::IMREAD_COLOR);
        } catch (...) {
        }
    }
}

} // namespace

int runDecodeHostIfAsked(int argc, char **argv)
{
    if (argc < 3 || std::strcmp(argv[1], kDecodeHostArg) != 0)
        return -1;
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != pid_t(std::atoll(argv[2])))
        return 0; // the worker is gone already
    // Nothing of the worker's stays open here: only the channel, the pixel memory and the
    // standard streams.
    ::close_range(kPixelsFd + 1, ~0U, 0);
    std::signal(SIGPIPE, SIG_IGN);
    warmUp();
    for (;;) {
        int took[2];
        if (::pipe2(took, O_CLOEXEC) != 0)
            return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(took[0]);
            runChild(took[1]);
        }
        ::close(took[1]);
        if (child < 0) {
            // No child to take the request: answered here, and forking tried again.
            ::close(took[0]);
            Request req;
            int fds[kRequestFds];
            const int got = receiveRequest(req, fds);
            if (got == 0)
                return 0;
            if (got > 0)
                for (int fd : fds)
                    ::close(fd);
            const Reply none{kMagic, 0, 0, 0, 0, 0, 0, 0};
            if (!writeAll(kChannelFd, &none, sizeof none))
                return 1;
            continue;
        }
        int status = 0;
        rusage usage{};
        while (::wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        char mark = 0;
        const bool taken = ::read(took[0], &mark, 1) == 1;
        ::close(took[0]);
        if (WIFEXITED(status) && WEXITSTATUS(status) == kExitChannelEnded)
            return 0;
        // Answered by the child itself, or it never took a request (ended from outside while it
        // waited): the next one waits.
        if (!taken || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            continue;
        const bool exited = WIFEXITED(status);
        const Reply reply{kMagic, 1, exited ? 1 : 0, exited ? WEXITSTATUS(status) : WTERMSIG(status),
                          cpuMicrosOf(usage), qint64(usage.ru_maxrss), 0, 0};
        if (!writeAll(kChannelFd, &reply, sizeof reply))
            return 1;
    }
}

void decodeApart(const QString &program)
{
    std::lock_guard<std::mutex> guard(hostLock());
    hostProgram() = program;
    apart() = true;
    // Started now, so that the first photo does not wait for it; failing here, the first photo
    // tries again.
    if (host().pid == 0)
        startHost();
}

bool decodingApart()
{
    std::lock_guard<std::mutex> guard(hostLock());
    return apart();
}

void stopDecodeHost()
{
    std::lock_guard<std::mutex> guard(hostLock());
    dropHost();
}

pid_t decodeHostPid()
{
    std::lock_guard<std::mutex> guard(hostLock());
    return host().pid;
}

int decodeInChild(const unsigned char *data, size_t size, cv::Mat &image, const QString &path,
                  DecodeTrial trial, const DecodeBounds &bounds, long long width, long long height)
{
    image.release();
    std::lock_guard<std::mutex> guard(hostLock());
    Fds files;
    files.in = memoryFile("photo");
    if (files.in < 0 || !writeAll(files.in, data, size)) {
        qWarning() << "Photo decoding not started:" << std::strerror(errno) << logText(path);
        return ErrInvalidImage;
    }
    qint64 expected = 0;
    if (width > 0 && height > 0 && width <= kMaxDecodePixels / height)
        expected = width * height * 3;
    const Request req{kMagic, quint32(trial), qint32(bounds.cpuSeconds), qint64(bounds.memoryBytes), expected};
    Reply reply{};
    // A host that died meanwhile (ended from outside) is started again once.
    for (int attempt = 0;; ++attempt) {
        if (files.err >= 0)
            ::close(files.err);
        files.err = memoryFile("warnings");
        if (files.err < 0) {
            qWarning() << "Photo decoding not started:" << std::strerror(errno) << logText(path);
            return ErrInvalidImage;
        }
        if (host().pid == 0 && !startHost())
            return ErrInvalidImage;
        if (!growPixels(size_t(expected))) {
            qWarning() << "Photo decoding not started:" << std::strerror(errno) << logText(path);
            return ErrInvalidImage;
        }
        const int fds[kRequestFds] = {files.in, files.err};
        const Wait wait = sendRequest(req, fds) ? awaitReply(reply) : Wait::Ended;
        if (wait == Wait::Replied)
            break;
        dropHost();
        if (wait == Wait::Silent) {
            qWarning() << "Photo decoder gave no answer in" << kHostSilentMs / 1000 << "s, ended" << logText(path);
            return ErrInvalidImage;
        }
        if (attempt > 0) {
            qWarning() << "Photo decoder ended unexpectedly" << logText(path);
            return ErrInvalidImage;
        }
    }
    logCaught(files.err);

    const double cpu = double(reply.cpuMicros) / 1e6;
    if (!reply.started) {
        qWarning() << "Photo decoding not started: no process" << logText(path);
        return ErrInvalidImage;
    }
    qDebug().noquote() << QStringLiteral("Photo decoding took %1 s of CPU time, peak memory %2 MB")
                              .arg(cpu, 0, 'f', 3)
                              .arg(double(reply.peakKB) / 1024, 0, 'f', 1);
    if (!reply.exited) {
        if (reply.code == SIGXCPU || (reply.code == SIGKILL && cpu >= bounds.cpuSeconds)) {
            qWarning().noquote() << QStringLiteral("Photo decoding stopped at its bound of %1 s of CPU time")
                                        .arg(bounds.cpuSeconds)
                                 << logText(path);
        } else {
            qWarning() << "Photo decoder ended by signal" << reply.code << "after" << cpu << "s of CPU time"
                       << logText(path);
        }
        return ErrInvalidImage;
    }
    if (reply.code == kExitNoMemory || (reply.code == kExitUndecodable && saysOutOfMemory(files.err))) {
        qWarning().noquote() << QStringLiteral("Photo decoding stopped at its memory bound of %1 MB")
                                    .arg(bounds.memoryBytes >> 20)
                             << logText(path);
        return ErrInvalidImage;
    }
    if (reply.code != 0 || !readPixels(reply, image)) {
        image.release();
        qWarning() << "cv::imread failed" << logText(path);
        return ErrInvalidImage;
    }
    return ErrOk;
}

} // namespace FW
