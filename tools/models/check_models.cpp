// Loads each packed model the way the kits do (from memory, through ONNX Runtime or dlib) and runs one
// pass, so that a model the runtime cannot run is caught when it is built, not at analysis time.
// usage: check_models <libonnxruntime.so.1> <facekit-model.bin | model.cpu> ...
#include "OrtRuntime.h"
#include "modelpack.h"

#include <dlib/image_processing/shape_predictor.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One expected run of a network entry: the side of the square input and, per named output, the
// shape it must have.
struct NetCheck {
    const char* entry;
    int side;                                  // input side used for the test pass
    std::vector<std::string> outputs;
    std::vector<std::vector<int64_t>> shapes;  // expected output shapes
};

bool checkNet(const ort::Runtime& rt, const std::string& bytes, const NetCheck& c)
{
    const ort::Session net(rt, bytes.data(), bytes.size(), 2);
    // Three channels of side by side floats, e.g. 786432 at side 512, filled with uniform values
    // in [-1, 1] from a fixed seed, so each run feeds the same input.
    std::vector<float> blob(size_t(3) * c.side * c.side);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (float& v : blob)
        v = uniform(rng);
    const auto outs = net.run("input", blob.data(), {1, 3, c.side, c.side}, c.outputs);
    for (size_t i = 0; i < outs.size(); ++i) {
        bool finite = true;
        for (float v : outs[i].data)
            finite = finite && std::isfinite(v);
        // An output fails on a shape mismatch or on any single NaN or infinite value, and the
        // first failure ends the check of this entry.
        if (outs[i].shape != c.shapes[i] || !finite) {
            std::fprintf(stderr, "check_models: %s: output %s has an unexpected shape or non-finite values\n", c.entry,
                         c.outputs[i].c_str());
            return false;
        }
    }
    std::printf("check_models: %s loads and runs in ONNX Runtime %s at %dx%d\n", c.entry, rt.version().c_str(), c.side,
                c.side);
    return true;
}

bool checkLandmarks(const std::string& bytes)
{
    std::istringstream in(bytes);
    dlib::shape_predictor sp;
    dlib::deserialize(sp, in);
    // A model that deserializes but has other than 68 parts fails here; a deserialization error
    // throws and is caught in main.
    if (sp.num_parts() != 68) {
        std::fprintf(stderr, "check_models: landmarks.dat has %lu parts, expected 68\n", sp.num_parts());
        return false;
    }
    std::printf("check_models: landmarks.dat loads in dlib (68 parts)\n");
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: check_models <libonnxruntime.so.1> <container>...\n");
        return 2;
    }
    // detector.onnx is listed twice, so a container holding it is run at both sides, each with its
    // own expected box count.
    const std::vector<NetCheck> nets = {
        {"detector.onnx", 512, {"box_encodings", "class_logits"}, {{1, 5118, 4}, {1, 5118, 3}}},
        // the face kit may run the detector smaller; TF-SAME padding keeps odd feature maps right
        {"detector.onnx", 320, {"box_encodings", "class_logits"}, {{1, 2034, 4}, {1, 2034, 3}}},
        {"descriptor.onnx", 150, {"descriptor"}, {{1, 128}}},
        {"isnet.onnx", 256, {"output"}, {{1, 1, 256, 256}}},
    };
    const ort::Runtime* rt = nullptr;
    try {
        // rt points at the runtime load() gives; when it cannot be loaded the program ends with 1
        // before any container is read.
        rt = &ort::Runtime::load(argv[1]);
    } catch (const ort::Error& e) {
        std::fprintf(stderr, "check_models: %s\n", e.what());
        return 1;
    }
    bool ok = true;
    for (int a = 2; a < argc; ++a) {
        std::ifstream f(argv[a], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::map<std::string, std::string> entries;
        // A file that cannot be opened or is no valid container is reported and marks failure, and
        // the remaining files are still checked.
        if (!f || !modelpack::read(bytes.data(), bytes.size(), entries)) {
            std::fprintf(stderr, "check_models: %s is not a valid model container\n", argv[a]);
            ok = false;
            continue;
        }
        bytes.clear();
        try {
            for (const auto& [name, data] : entries) {
                if (name == "landmarks.dat") {
                    // The check comes before && ok so that it still runs after an earlier failure.
                    ok = checkLandmarks(data) && ok;
                    continue;
                }
                // An entry matching no known name is passed over without a message.
                for (const auto& c : nets)
                    if (name == c.entry)
                        ok = checkNet(*rt, data, c) && ok;
            }
        } catch (const std::exception& e) {
            // An exception ends only this container's checks; the next file is still read.
            std::fprintf(stderr, "check_models: %s: %s\n", argv[a], e.what());
            ok = false;
        }
    }
    // Exit 0 only when every check passed, 1 otherwise; too few arguments gave 2 earlier.
    return ok ? 0 : 1;
}
