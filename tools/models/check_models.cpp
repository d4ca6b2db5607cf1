// Loads each packed model the way the kits do (from memory, through OpenCV DNN or dlib) and runs one
// forward pass, so that a model OpenCV cannot import is caught when it is built, not at analysis time.
// usage: check_models <facekit-model.bin | model.cpu> ...
#include "modelpack.h"

#include <dlib/image_processing/shape_predictor.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct NetCheck {
    const char* entry;
    int side;                                  // input side used for the test pass
    std::vector<std::string> outputs;
    std::vector<std::vector<int>> shapes;      // expected output shapes
};

bool checkNet(const std::string& bytes, const NetCheck& c)
{
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (net.empty()) {
        std::fprintf(stderr, "check_models: %s: OpenCV imported an empty network\n", c.entry);
        return false;
    }
    cv::Mat blob({1, 3, c.side, c.side}, CV_32F);
    cv::randu(blob, -1.0, 1.0);
    net.setInput(blob, "input");
    std::vector<cv::Mat> outs;
    net.forward(outs, c.outputs);
    for (size_t i = 0; i < outs.size(); ++i) {
        std::vector<int> shape(outs[i].size.p, outs[i].size.p + outs[i].dims);
        if (shape != c.shapes[i] || cv::checkRange(outs[i]) == false) {
            std::fprintf(stderr, "check_models: %s: output %s has an unexpected shape or non-finite values\n", c.entry,
                         c.outputs[i].c_str());
            return false;
        }
    }
    std::printf("check_models: %s loads and runs in OpenCV DNN at %dx%d\n", c.entry, c.side, c.side);
    return true;
}

bool checkLandmarks(const std::string& bytes)
{
    std::istringstream in(bytes);
    dlib::shape_predictor sp;
    dlib::deserialize(sp, in);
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
    cv::setNumThreads(2);
    const std::vector<NetCheck> nets = {
        {"detector.onnx", 512, {"box_encodings", "class_logits"}, {{1, 5118, 4}, {1, 5118, 3}}},
        // the face kit may run the detector smaller; TF-SAME padding keeps odd feature maps right
        {"detector.onnx", 320, {"box_encodings", "class_logits"}, {{1, 2034, 4}, {1, 2034, 3}}},
        {"descriptor.onnx", 150, {"descriptor"}, {{1, 128}}},
        {"isnet.onnx", 256, {"output"}, {{1, 1, 256, 256}}},
    };
    bool ok = argc > 1;
    for (int a = 1; a < argc; ++a) {
        std::ifstream f(argv[a], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::map<std::string, std::string> entries;
        if (!f || !modelpack::read(bytes.data(), bytes.size(), entries)) {
            std::fprintf(stderr, "check_models: %s is not a valid model container\n", argv[a]);
            ok = false;
            continue;
        }
        bytes.clear();
        try {
            for (const auto& [name, data] : entries) {
                if (name == "landmarks.dat") {
                    ok = checkLandmarks(data) && ok;
                    continue;
                }
                for (const auto& c : nets)
                    if (name == c.entry)
                        ok = checkNet(data, c) && ok;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "check_models: %s: %s\n", argv[a], e.what());
            ok = false;
        }
    }
    return ok ? 0 : 1;
}
