// ONNX Runtime for the kits: the library loaded at run time from a given path (a missing or damaged
// library fails a kit's load, not the process), and sessions created from model bytes in memory.
#ifndef ORT_ORTRUNTIME_H
#define ORT_ORTRUNTIME_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ort {

namespace capi {
struct Api;
struct Env;
struct MemoryInfo;
struct Session;
} // namespace capi

// A reason the runtime gave (or could not be reached); the text says why.
struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// File name of the runtime library as installed beside the programs.
constexpr char kLibraryName[] = "libonnxruntime.so.1";

class Runtime {
public:
    // The runtime of the library at `path`, loaded once per process and kept for its lifetime, with
    // its telemetry off whatever the environment held (ORT_DISABLE_TELEMETRY is set to 1 before it
    // loads, and its environment's telemetry events are disabled).
    // Throws Error when the library is missing, is no ONNX Runtime or does not offer the API in use;
    // a later call tries again.
    static const Runtime &load(const std::string &path);
    // kLibraryName in the folder of the shared library or program this code is linked into.
    static std::string besideThisModule();

    const std::string &version() const { return version_; }
    const capi::Api *api() const { return api_; }
    capi::Env *env() const { return env_; }
    const capi::MemoryInfo *cpu() const { return cpu_; }

private:
    Runtime() = default;
    const capi::Api *api_ = nullptr;
    capi::Env *env_ = nullptr;
    capi::MemoryInfo *cpu_ = nullptr;
    std::string version_;
};

struct Tensor {
    std::vector<int64_t> shape;
    std::vector<float> data;
};

class Session {
public:
    // A session over the model bytes (copied by the runtime; the buffer need not outlive the call)
    // running on `threads` threads that sleep rather than spin between operators, without the
    // runtime's memory pattern (the CPU arena stays).
    // Throws Error when the runtime refuses the bytes.
    Session(const Runtime &runtime, const void *model, std::size_t bytes, int threads);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const std::vector<std::string> &inputs() const { return inputs_; }
    const std::vector<std::string> &outputs() const { return outputs_; }
    bool hasInput(const std::string &name) const;
    bool hasOutput(const std::string &name) const;

    // Runs one float input of the given shape; returns the named float outputs in that order.
    // Throws Error when the network cannot take the input (its shape, for one) or fails.
    std::vector<Tensor> run(const std::string &input, const float *data, const std::vector<int64_t> &shape,
                            const std::vector<std::string> &outputs) const;

private:
    const Runtime &rt_;
    capi::Session *session_ = nullptr;
    std::vector<std::string> inputs_, outputs_;
};

} // namespace ort

#endif // ORT_ORTRUNTIME_H
