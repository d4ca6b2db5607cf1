// Each network of the kits run through ONNX Runtime (our binding) and OpenCV DNN on the same input:
// the outputs agree to 1e-4, which pins the positions and signatures of the table entries we declare.
// Skips when the models or the runtime were not built (tools/models/build.sh <build>/bin/model).
#include "../../support/CiSkip.h"
#include "OrtRuntime.h"
#include "TestContainer.h"
#include "modelpack.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Test binaries and built models live under this folder.
const std::string kBin = KOLV_TEST_BIN_DIR;
const std::string kRuntime = kBin + "/" + ort::kLibraryName;

// The result of read is ignored: a missing or unreadable container gives an empty map, which the
// tests below take as models not built.
std::map<std::string, std::string> entriesOf(const std::string &path)
{
    const std::string bytes = testcontainer::readFile(path);
    std::map<std::string, std::string> entries;
    modelpack::read(bytes.data(), bytes.size(), entries);
    return entries;
}

class OrtBinding : public ::testing::Test {
protected:
    // The library's existence is checked before loading, so a build without the runtime reaches
    // KOLV_SKIP_OUTSIDE_CI first.
    void SetUp() override
    {
        if (access(kRuntime.c_str(), F_OK) != 0)
            KOLV_SKIP_OUTSIDE_CI() << kRuntime << " is missing (run tools/models/build.sh)";
        // rt refers to the object Runtime::load returns by reference; the fixture does not release
        // it.
        rt = &ort::Runtime::load(kRuntime);
    }
    const ort::Runtime *rt = nullptr;
};

// A labelled photo resized to w x h, as B, G, R.
cv::Mat photo(int w, int h)
{
    // An unreadable photo gives an empty Mat, returned unresized.
    cv::Mat m = cv::imread(std::string(KOLV_TEST_PHOTOS_DIR) + "/p001.jpg", cv::IMREAD_COLOR);
    if (m.empty())
        return m;
    // Resized to exactly w x h with area averaging; the aspect ratio is not kept.
    cv::resize(m, m, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    return m;
}

// Largest absolute elementwise difference (infinity norm) between the two outputs, both flattened
// to one row. Differing element counts return 1e9, so the 1e-4 bound then fails.
double largestDifference(const ort::Tensor &a, const cv::Mat &b)
{
    if (a.data.size() != b.total())
        return 1e9;
    // Wraps the tensor's floats without copying; the const_cast only satisfies cv::Mat's
    // constructor, and the data is not written.
    const cv::Mat av(1, int(a.data.size()), CV_32F, const_cast<float *>(a.data.data()));
    return cv::norm(av, b.reshape(1, 1), cv::NORM_INF);
}

TEST_F(OrtBinding, EachNetworkMatchesOpenCvDnnOnTheSameInput)
{
    const auto face = entriesOf(kBin + "/model/facekit/facekit-model.bin");
    const auto seg = entriesOf(kBin + "/model/fkseg/model.cpu");
    if (face.empty() || seg.empty())
        KOLV_SKIP_OUTSIDE_CI() << "models not built (run tools/models/build.sh)";
    // The binding must have loaded exactly runtime version 1.30.0.
    EXPECT_EQ(rt->version(), "1.30.0");
    // Each case names the container entry, its bytes, the input blob and the outputs compared.
    const struct {
        const char *entry;
        std::string bytes;
        cv::Mat blob;
        std::vector<std::string> outputs;
    } cases[] = {
        // the kits' own preprocessing of each network
        {"detector", face.at("detector.onnx"),
         cv::dnn::blobFromImage(photo(384, 512), 1 / 127.5, cv::Size(), cv::Scalar(127.5, 127.5, 127.5), true),
         {"box_encodings", "class_logits"}},
        {"descriptor", face.at("descriptor.onnx"),
         cv::dnn::blobFromImage(photo(150, 150), 1 / 255.0, cv::Size(), cv::Scalar(122.782, 117.001, 104.298), true),
         {"descriptor"}},
        {"isnet", seg.at("isnet.onnx"),
         cv::dnn::blobFromImage(photo(512, 640), 1.0 / 256, cv::Size(), cv::Scalar(128, 128, 128), true, false),
         {"output"}},
    };
    // OpenCV gets the same two threads as each session below.
    cv::setNumThreads(2);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        ASSERT_FALSE(c.blob.empty()) << "photo p001.jpg not readable";
        const ort::Session session(*rt, c.bytes.data(), c.bytes.size(), 2);
        // The shape passed to our binding is the blob's four axes, N, C, H, W.
        const auto ours = session.run("input", c.blob.ptr<float>(),
                                      {c.blob.size[0], c.blob.size[1], c.blob.size[2], c.blob.size[3]}, c.outputs);
        cv::dnn::Net net = cv::dnn::readNetFromONNX(c.bytes.data(), c.bytes.size());
        // Forces OpenCV's own implementation as the reference.
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setInput(c.blob);
        std::vector<cv::Mat> ref;
        net.forward(ref, std::vector<cv::String>(c.outputs.begin(), c.outputs.end()));
        ASSERT_EQ(ours.size(), ref.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            // Shapes must agree axis by axis; size.p holds the reference's dims extents.
            EXPECT_EQ(ours[i].shape, std::vector<int64_t>(ref[i].size.p, ref[i].size.p + ref[i].dims)) << c.outputs[i];
            const double diff = largestDifference(ours[i], ref[i]);
            // Printed for every output, so the margin under 1e-4 shows in the log even when the
            // check passes.
            std::printf("%s %s: largest difference %.2g\n", c.entry, c.outputs[i].c_str(), diff);
            EXPECT_LE(diff, 1e-4) << c.outputs[i];
        }
    }
}

TEST_F(OrtBinding, ReportsWhatTheNetworkCannotTake)
{
    const std::string tiny = testcontainer::readFile(std::string(KOLV_TEST_SOURCE_DIR) + "/tests/platform/fkseg/data/tiny-seg.onnx");
    ASSERT_FALSE(tiny.empty());
    const ort::Session s(*rt, tiny.data(), tiny.size(), 1);
    EXPECT_EQ(s.inputs(), std::vector<std::string>{"input"});
    EXPECT_EQ(s.outputs(), std::vector<std::string>{"output"});
    EXPECT_TRUE(s.hasOutput("output"));
    EXPECT_FALSE(s.hasOutput("alpha"));
    // 4 * 8 * 8 = 256 floats is enough for the four-channel case; the three-channel calls read
    // only the first 192.
    const std::vector<float> pixels(4 * 8 * 8, 0.5f);
    const auto ok = s.run("input", pixels.data(), {1, 3, 8, 8}, {"output"});
    ASSERT_EQ(ok.size(), 1u);
    // One output channel at the input's 8 x 8 size.
    EXPECT_EQ(ok[0].shape, (std::vector<int64_t>{1, 1, 8, 8}));
    const struct {
        const char *what;
        std::string input;
        std::vector<int64_t> shape;
        std::vector<std::string> outputs;
    } bad[] = {
        {"four channels", "input", {1, 4, 8, 8}, {"output"}},
        {"no batch axis", "input", {3, 8, 8}, {"output"}},
        {"empty side", "input", {1, 3, 0, 8}, {"output"}},
        {"unknown input", "image", {1, 3, 8, 8}, {"output"}},
        {"unknown output", "input", {1, 3, 8, 8}, {"alpha"}},
    };
    // Each call must throw ort::Error with a message of more than ten characters; returning at all
    // counts as a failure.
    for (const auto &b : bad) {
        try {
            s.run(b.input, pixels.data(), b.shape, b.outputs);
            ADD_FAILURE() << b.what << ": no error";
        } catch (const ort::Error &e) {
            EXPECT_GT(std::string(e.what()).size(), 10u) << b.what;
        }
    }
}

// Linux lists one entry under /proc/self/task for each thread of the process.
int threadCount()
{
    int n = 0;
    for ([[maybe_unused]] const auto &task : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

// A session of n threads adds n - 1 to the caller's own, and gives them back when released.
TEST_F(OrtBinding, SessionsRunOnTheThreadsAskedFor)
{
    const std::string tiny = testcontainer::readFile(std::string(KOLV_TEST_SOURCE_DIR) + "/tests/platform/fkseg/data/tiny-seg.onnx");
    const int before = threadCount();
    // One thread adds none and three add two; the inner scope releases the session before the
    // second check.
    for (int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        {
            const ort::Session s(*rt, tiny.data(), tiny.size(), threads);
            EXPECT_EQ(threadCount(), before + threads - 1);
        }
        EXPECT_EQ(threadCount(), before);
    }
}

TEST_F(OrtBinding, RefusesBytesThatAreNoModel)
{
    const std::string tiny = testcontainer::readFile(std::string(KOLV_TEST_SOURCE_DIR) + "/tests/platform/fkseg/data/tiny-seg.onnx");
    // An empty buffer, a PNG header with filler and the first half of a real model must each make
    // the constructor throw with "refused" in its message.
    for (const std::string &bytes : {std::string(), std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'x'),
                                     tiny.substr(0, tiny.size() / 2)}) {
        try {
            ort::Session s(*rt, bytes.data(), bytes.size(), 1);
            ADD_FAILURE() << "accepted " << bytes.size() << " bytes";
        } catch (const ort::Error &e) {
            EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
        }
    }
}

} // namespace
