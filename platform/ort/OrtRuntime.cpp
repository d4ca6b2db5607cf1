#include "OrtRuntime.h"

#include "ort_api.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <map>
#include <mutex>

namespace ort {

namespace {

using namespace capi;

// Throws the status's message, releasing it.
void check(const Api *api, Status *status, const char *what)
{
    if (!status)
        return;
    const std::string message = entry<GetErrorMessage>(api)(status);
    entry<ReleaseStatus>(api)(status);
    throw Error(std::string(what) + ": " + message);
}

// Reads exactly n bytes at offset.
bool readAt(int fd, uint64_t offset, void *out, size_t n)
{
    auto *p = static_cast<char *>(out);
    while (n > 0) {
        const ssize_t got = pread(fd, p, n, off_t(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        offset += uint64_t(got);
        n -= size_t(got);
    }
    return true;
}

// What would keep the loader from failing cleanly, empty when nothing does. Opening a FIFO or a
// device blocks or reads without end, so the file is opened without blocking and only a regular
// file is looked at further. The loader maps a library's segments as its headers say; one cut short
// would fault in dlopen (a bus error), so every segment and header table must lie within the file.
std::string fault(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return {}; // missing or unreadable: dlopen says so
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return "not a regular file";
    const uint64_t size = uint64_t(st.st_size);
    Elf64_Ehdr eh{};
    if (!readAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_phentsize != sizeof(Elf64_Phdr))
        return {}; // not a 64-bit library: dlopen refuses it cleanly
    auto within = [size](uint64_t offset, uint64_t bytes) { return offset <= size && bytes <= size - offset; };
    if (!within(eh.e_phoff, uint64_t(eh.e_phnum) * eh.e_phentsize) ||
        !within(eh.e_shoff, uint64_t(eh.e_shnum) * eh.e_shentsize))
        return "the file is damaged: its header tables lie beyond its end (" + std::to_string(size) + " bytes)";
    for (int i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph{};
        if (!readAt(fd, eh.e_phoff + uint64_t(i) * sizeof ph, &ph, sizeof ph))
            return "the file is damaged: its program headers cannot be read";
        if (ph.p_type == PT_LOAD && !within(ph.p_offset, ph.p_filesz))
            return "the file is damaged: a segment lies beyond its end (" + std::to_string(size) + " bytes)";
    }
    return {};
}

// The runtime's own switch for its telemetry, read from the process's environment as it loads.
constexpr char kTelemetryOff[] = "ORT_DISABLE_TELEMETRY";

std::mutex g_loadLock;
std::map<std::string, const Runtime *> &loaded()
{
    static std::map<std::string, const Runtime *> m;
    return m;
}

} // namespace

const Runtime &ort::Runtime::load(const std::string &path)
{
    std::lock_guard<std::mutex> guard(g_loadLock);
    if (auto it = loaded().find(path); it != loaded().end())
        return *it->second;
    if (const std::string why = fault(path); !why.empty())
        throw Error("cannot load the ONNX Runtime library " + path + ": " + why);
    // The library starts its telemetry (a device id and an event store under the home folder, files in
    // the temp folder, uploads to its maker) as it loads unless this is set, whatever the user's
    // environment says: nothing of a review may leave the machine. The worker sets it before its
    // threads start (setenv beside other threads is unsafe), so this only serves other programs.
    if (const char *now = getenv(kTelemetryOff); !now || std::strcmp(now, "1") != 0)
        setenv(kTelemetryOff, "1", 1);
    // Never closed: the runtime keeps threads and static state for the process's lifetime.
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char *why = dlerror();
        throw Error("cannot load the ONNX Runtime library " + path + ": " + (why ? why : "unknown reason"));
    }
    const auto getBase = reinterpret_cast<GetApiBaseFn>(dlsym(lib, kGetApiBase));
    const ApiBase *base = getBase ? getBase() : nullptr;
    const std::string cannot = "cannot load the ONNX Runtime library " + path + ": ";
    if (!base || !base->GetApi || !base->GetVersionString)
        throw Error(cannot + "not an ONNX Runtime library (no " + kGetApiBase + ")");
    const char *version = base->GetVersionString();
    std::unique_ptr<Runtime> rt(new Runtime);
    rt->version_ = version ? version : "";
    rt->api_ = base->GetApi(kApiVersion);
    if (!rt->api_)
        throw Error(cannot + "version " + rt->version_ + " does not offer API version " + std::to_string(kApiVersion));
    // Errors come back to the kits as statuses; the runtime's own log would only repeat them.
    check(rt->api_, entry<CreateEnv>(rt->api_)(kLogError, "kits", &rt->env_), "ONNX Runtime environment");
    try {
        check(rt->api_, entry<DisableTelemetryEvents>(rt->api_)(rt->env_), "ONNX Runtime telemetry");
        check(rt->api_, entry<CreateCpuMemoryInfo>(rt->api_)(kArenaAllocator, kMemTypeDefault, &rt->cpu_),
              "ONNX Runtime memory info");
    } catch (...) {
        entry<ReleaseEnv>(rt->api_)(rt->env_);
        throw;
    }
    const Runtime *kept = rt.release();
    loaded().emplace(path, kept);
    return *kept;
}

std::string ort::Runtime::besideThisModule()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&Runtime::besideThisModule), &info) || !info.dli_fname)
        return kLibraryName;
    std::string file = info.dli_fname;
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string("./") + kLibraryName : file.substr(0, slash + 1) + kLibraryName;
}

ort::Session::Session(const Runtime &runtime, const void *model, std::size_t bytes, int threads) : rt_(runtime)
{
    const Api *api = rt_.api();
    SessionOptions *options = nullptr;
    check(api, entry<CreateSessionOptions>(api)(&options), "session options");
    Allocator *alloc = nullptr;
    try {
        check(api, entry<SetIntraOpNumThreads>(api)(options, std::max(1, threads)), "session options");
        check(api, entry<SetInterOpNumThreads>(api)(options, 1), "session options");
        check(api, entry<SetSessionGraphOptimizationLevel>(api)(options, kOptimizeAll), "session options");
        // A busy machine is not made busier by threads spinning while they wait for work.
        check(api, entry<AddSessionConfigEntry>(api)(options, "session.intra_op.allow_spinning", "0"), "session options");
        check(api, entry<AddSessionConfigEntry>(api)(options, "session.inter_op.allow_spinning", "0"), "session options");
        // The memory pattern keeps a planned block per input shape on top of the arena; photos come in
        // every shape, so it only raised the peak (by about a third) and bought no speed.
        check(api, entry<DisableMemPattern>(api)(options), "session options");
        check(api, entry<CreateSessionFromArray>(api)(rt_.env(), model, bytes, options, &session_),
              "the runtime refused the model");
        entry<ReleaseSessionOptions>(api)(options);
        options = nullptr;
        check(api, entry<GetAllocatorWithDefaultOptions>(api)(&alloc), "allocator");
        auto names = [&](auto countFn, auto nameFn, std::vector<std::string> &out) {
            size_t n = 0;
            check(api, countFn(session_, &n), "model inputs and outputs");
            for (size_t i = 0; i < n; ++i) {
                char *name = nullptr;
                check(api, nameFn(session_, i, alloc, &name), "model inputs and outputs");
                out.emplace_back(name);
                entry<AllocatorFree>(api)(alloc, name);
            }
        };
        names(entry<SessionGetInputCount>(api), entry<SessionGetInputName>(api), inputs_);
        names(entry<SessionGetOutputCount>(api), entry<SessionGetOutputName>(api), outputs_);
    } catch (...) {
        if (options)
            entry<ReleaseSessionOptions>(api)(options);
        if (session_)
            entry<ReleaseSession>(api)(session_);
        throw;
    }
}

ort::Session::~Session()
{
    entry<ReleaseSession>(rt_.api())(session_);
}

bool ort::Session::hasInput(const std::string &name) const
{
    return std::find(inputs_.begin(), inputs_.end(), name) != inputs_.end();
}

bool ort::Session::hasOutput(const std::string &name) const
{
    return std::find(outputs_.begin(), outputs_.end(), name) != outputs_.end();
}

std::vector<Tensor> ort::Session::run(const std::string &input, const float *data, const std::vector<int64_t> &shape,
                                 const std::vector<std::string> &outputs) const
{
    const Api *api = rt_.api();
    size_t count = 1;
    for (int64_t d : shape) {
        if (d <= 0)
            throw Error("input shape has a dimension below 1");
        count *= size_t(d);
    }
    Value *in = nullptr;
    // The runtime only reads the input; the table's signature takes a non-const pointer.
    check(api, entry<CreateTensorWithDataAsOrtValue>(api)(rt_.cpu(), const_cast<float *>(data), count * sizeof(float),
                                                          shape.data(), shape.size(), kFloatTensor, &in),
          "input tensor");
    std::vector<const char *> names;
    for (const auto &o : outputs)
        names.push_back(o.c_str());
    std::vector<Value *> outs(outputs.size(), nullptr);
    const char *inName = input.c_str();
    auto releaseAll = [&]() {
        entry<ReleaseValue>(api)(in);
        for (Value *v : outs)
            if (v)
                entry<ReleaseValue>(api)(v);
    };
    std::vector<Tensor> result(outputs.size());
    try {
        check(api, entry<Run>(api)(session_, nullptr, &inName, &in, 1, names.data(), names.size(), outs.data()),
              "the network failed");
        for (size_t i = 0; i < outs.size(); ++i) {
            TensorTypeAndShapeInfo *info = nullptr;
            check(api, entry<GetTensorTypeAndShape>(api)(outs[i], &info), "output shape");
            int type = 0;
            size_t rank = 0;
            Status *st = entry<GetTensorElementType>(api)(info, &type);
            if (!st)
                st = entry<GetDimensionsCount>(api)(info, &rank);
            if (!st) {
                result[i].shape.resize(rank);
                st = entry<GetDimensions>(api)(info, result[i].shape.data(), rank);
            }
            entry<ReleaseTensorTypeAndShapeInfo>(api)(info);
            check(api, st, "output shape");
            if (type != kFloatTensor)
                throw Error("output " + outputs[i] + " is not a float tensor");
            size_t n = 1;
            for (int64_t d : result[i].shape)
                n *= size_t(std::max<int64_t>(d, 0));
            void *p = nullptr;
            check(api, entry<GetTensorMutableData>(api)(outs[i], &p), "output data");
            const float *f = static_cast<const float *>(p);
            result[i].data.assign(f, f + n);
        }
    } catch (...) {
        releaseAll();
        throw;
    }
    releaseAll();
    return result;
}

} // namespace ort
