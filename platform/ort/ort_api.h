// The parts of ONNX Runtime's C interface the kits call, declared here from its documented layout
// (the runtime ships no header with its library): OrtGetApiBase, the base's GetApi and
// GetVersionString, and the entries of the API table in use, each at its fixed position. The table
// only ever grows at its end, so a position read for one API version holds for every later one.
#ifndef ORT_ORT_API_H
#define ORT_ORT_API_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ort::capi {

// Opaque objects of the runtime.
struct Api;
struct Status; // a null status means success
struct Env;
struct Session;
struct SessionOptions;
struct RunOptions;
struct Value;
struct MemoryInfo;
struct TensorTypeAndShapeInfo;
struct Allocator;

struct ApiBase {
    const Api *(*GetApi)(uint32_t version) noexcept;          // null when the version is not offered
    const char *(*GetVersionString)() noexcept;                 // e.g. "1.30.0"
};
using GetApiBaseFn = const ApiBase *(*)() noexcept;
constexpr char kGetApiBase[] = "OrtGetApiBase";

// Every entry below is in the table from this version on; later runtimes still offer it.
constexpr uint32_t kApiVersion = 13;

// Values of the runtime's enums (C enums, passed as int).
constexpr int kLogError = 3;          // OrtLoggingLevel: errors only
constexpr int kFloatTensor = 1;       // ONNXTensorElementDataType: float
constexpr int kArenaAllocator = 1;    // OrtAllocatorType
constexpr int kMemTypeDefault = 0;    // OrtMemType
constexpr int kOptimizeAll = 99;      // GraphOptimizationLevel

// An entry of the table: its position and its signature.
template <std::size_t Position, typename Fn> struct Entry {
    static constexpr std::size_t position = Position;
    using type = Fn;
};

using GetErrorMessage = Entry<2, const char *(*)(const Status *) noexcept>;
using CreateEnv = Entry<3, Status *(*)(int level, const char *logId, Env **out) noexcept>;
using DisableTelemetryEvents = Entry<6, Status *(*)(const Env *) noexcept>;
using CreateSessionFromArray = Entry<8, Status *(*)(const Env *, const void *model, size_t bytes,
                                                    const SessionOptions *, Session **out) noexcept>;
using Run = Entry<9, Status *(*)(Session *, const RunOptions *, const char *const *inputNames,
                                 const Value *const *inputs, size_t inputCount, const char *const *outputNames,
                                 size_t outputCount, Value **outputs) noexcept>;
using CreateSessionOptions = Entry<10, Status *(*)(SessionOptions **out) noexcept>;
using DisableMemPattern = Entry<17, Status *(*)(SessionOptions *) noexcept>;
using SetSessionGraphOptimizationLevel = Entry<23, Status *(*)(SessionOptions *, int level) noexcept>;
using SetIntraOpNumThreads = Entry<24, Status *(*)(SessionOptions *, int threads) noexcept>;
using SetInterOpNumThreads = Entry<25, Status *(*)(SessionOptions *, int threads) noexcept>;
using SessionGetInputCount = Entry<30, Status *(*)(const Session *, size_t *out) noexcept>;
using SessionGetOutputCount = Entry<31, Status *(*)(const Session *, size_t *out) noexcept>;
using SessionGetInputName = Entry<36, Status *(*)(const Session *, size_t index, Allocator *, char **out) noexcept>;
using SessionGetOutputName = Entry<37, Status *(*)(const Session *, size_t index, Allocator *, char **out) noexcept>;
using CreateTensorWithDataAsOrtValue = Entry<49, Status *(*)(const MemoryInfo *, void *data, size_t bytes,
                                                             const int64_t *shape, size_t rank, int elementType,
                                                             Value **out) noexcept>;
using GetTensorMutableData = Entry<51, Status *(*)(Value *, void **out) noexcept>;
using GetTensorElementType = Entry<60, Status *(*)(const TensorTypeAndShapeInfo *, int *out) noexcept>;
using GetDimensionsCount = Entry<61, Status *(*)(const TensorTypeAndShapeInfo *, size_t *out) noexcept>;
using GetDimensions = Entry<62, Status *(*)(const TensorTypeAndShapeInfo *, int64_t *dims, size_t count) noexcept>;
using GetTensorTypeAndShape = Entry<65, Status *(*)(const Value *, TensorTypeAndShapeInfo **out) noexcept>;
using CreateCpuMemoryInfo = Entry<69, Status *(*)(int allocatorType, int memType, MemoryInfo **out) noexcept>;
using AllocatorFree = Entry<76, Status *(*)(Allocator *, void *) noexcept>;
using GetAllocatorWithDefaultOptions = Entry<78, Status *(*)(Allocator **out) noexcept>;
using ReleaseEnv = Entry<92, void (*)(Env *) noexcept>;
using ReleaseStatus = Entry<93, void (*)(Status *) noexcept>;
using ReleaseMemoryInfo = Entry<94, void (*)(MemoryInfo *) noexcept>;
using ReleaseSession = Entry<95, void (*)(Session *) noexcept>;
using ReleaseValue = Entry<96, void (*)(Value *) noexcept>;
using ReleaseTensorTypeAndShapeInfo = Entry<99, void (*)(TensorTypeAndShapeInfo *) noexcept>;
using ReleaseSessionOptions = Entry<100, void (*)(SessionOptions *) noexcept>;
using AddSessionConfigEntry = Entry<130, Status *(*)(SessionOptions *, const char *key, const char *value) noexcept>;

// The function at an entry's position in the table.
template <typename E> typename E::type entry(const Api *api)
{
    typename E::type fn;
    std::memcpy(&fn, reinterpret_cast<const unsigned char *>(api) + E::position * sizeof(void (*)()), sizeof fn);
    return fn;
}

} // namespace ort::capi

#endif // ORT_ORT_API_H
