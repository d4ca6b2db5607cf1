// Photo decoding away from the worker. Header checks refuse the costly shapes known in advance;
// whatever else a crafted file makes a decoder do is held from outside: a host process (this
// program started again, single-threaded, knowing nothing but decoding) forks one child per photo,
// and the kernel holds that child to a CPU-time and a data-size limit. A child past either is
// ended or fails its allocation; the worker refuses the photo and serves on. The decoded pixels
// come back through a memory file, so the worker grows by them alone.
#pragma once

#include <opencv2/core.hpp>

#include <QString>

#include <cstddef>

#include <sys/types.h>

namespace FW {

// The argument that makes the program a decoding host.
constexpr char kDecodeHostArg[] = "--decode-host";

// Bounds of one photo's decoding: CPU time, not wall time, so that a busy machine never refuses
// an honest photo; memory above what the child holds before it starts.
constexpr int kDecodeCpuSeconds = 10;
constexpr long long kDecodeMemoryBytes = 768LL << 20;

// In main, after confineDecoder and before anything else: when the program was started as a
// decoding host, serves as one and returns its exit code; otherwise returns -1 at once.
int runDecodeHostIfAsked(int argc, char **argv);

// From now on PhotoInput decodes through a host started from `program` (empty: the running
// program's own file), started at once. The host ends with the thread that calls this. Without
// this call photos are decoded in the calling process.
void decodeApart(const QString &program = QString());
bool decodingApart();

// What the child does with the bytes. Spin and Allocate are test seams for decoders that
// misbehave in ways no header check knows: one never ends, the other allocates without end.
enum class DecodeTrial { Decode = 0, Spin = 1, Allocate = 2 };

struct DecodeBounds
{
    int cpuSeconds = kDecodeCpuSeconds;
    long long memoryBytes = kDecodeMemoryBytes;
};

// Decodes in colour (CV_8UC3) in a child of the host. 0, or 132 (ErrInvalidImage) with the
// reason in the log, naming `path`. The size the header declares, where known, lets the child
// decode straight into the memory the worker reads; any other size still comes back.
int decodeInChild(const unsigned char *data, size_t size, cv::Mat &image, const QString &path,
                  DecodeTrial trial = DecodeTrial::Decode, const DecodeBounds &bounds = DecodeBounds(),
                  long long width = 0, long long height = 0);

// Ends the host; the next decoding starts another. pid of the running host, 0 when none.
void stopDecodeHost();
pid_t decodeHostPid();

} // namespace FW
