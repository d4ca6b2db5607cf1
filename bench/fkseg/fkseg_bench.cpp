// Segmentation time of an 800x1000 photo on two threads at both input sizes (the long side; the short
// one follows the photo), the same network in OpenCV DNN side by side (the reference the kit left),
// frames of alternating shapes against one shape, and peak memory.
// usage: fkseg_bench [photo] [model.cpu] [composite-out.png]
#include "fkseg_sdk.h"
#include "modelpack.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Median time of `runs` frames through the kit, each after a reset to its photo's shape.
double kitFrames(FKSEG_HANDLE h, const std::vector<const cv::Mat*>& photos, int runs)
{
    std::vector<double> ms;
    cv::Mat out;
    for (int run = 0; run < runs; ++run) {
        const cv::Mat& p = *photos[run % photos.size()];
        out.create(p.size(), CV_8UC3);
        FKSEG_OPTIONS o{};
        o.frames_in_flight = 1;
        o.param_int = 1024;
        const auto t0 = std::chrono::steady_clock::now();
        if (FKSEG_reset_handle(h, p.cols, p.rows, p.cols, p.rows, 0, 0, 0, out.data, &o) != FKSEG_OK ||
            FKSEG_process_frame(h, p.data, out.data, nullptr) != FKSEG_OK)
            return -1;
        ms.push_back(msSince(t0));
    }
    return median(ms);
}

// The network alone in OpenCV DNN on two threads, fed as the kit feeds it (832x1024 for 800x1000).
double openCvForward(const std::string& container, const cv::Mat& photo, int runs)
{
    std::map<std::string, std::string> entries;
    if (!modelpack::read(container.data(), container.size(), entries) || !entries.count("isnet.onnx"))
        return -1;
    const std::string& onnx = entries.at("isnet.onnx");
    cv::dnn::Net net = cv::dnn::readNetFromONNX(onnx.data(), onnx.size());
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    cv::Mat input;
    cv::resize(photo, input, cv::Size(832, 1024), 0, 0, cv::INTER_LINEAR);
    const cv::Mat blob = cv::dnn::blobFromImage(input, 1.0 / 256, cv::Size(), cv::Scalar(128, 128, 128), true, false);
    const int previous = cv::getNumThreads();
    cv::setNumThreads(2);
    std::vector<double> ms;
    for (int run = 0; run <= runs; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        net.setInput(blob);
        net.forward("output");
        if (run > 0)  // the first run also sets the network up
            ms.push_back(msSince(t0));
    }
    cv::setNumThreads(previous);
    return median(ms);
}

long peakRssMb()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string photoPath = argc > 1 ? argv[1] : std::string(KOLV_BENCH_PHOTOS) + "/p013.jpg";
    const std::string modelPath = argc > 2 ? argv[2] : KOLV_BENCH_MODEL;
    const char* savePath = argc > 3 ? argv[3] : nullptr;
    setenv("FKSEG_THREADS", "2", 0);

    cv::Mat photo = cv::imread(photoPath, cv::IMREAD_COLOR);
    std::ifstream f(modelPath, std::ios::binary | std::ios::ate);
    std::string model(f ? static_cast<size_t>(f.tellg()) : 0, '\0');
    f.seekg(0);
    f.read(model.data(), static_cast<std::streamsize>(model.size()));
    if (photo.empty() || model.empty()) {
        std::fprintf(stderr, "fkseg_bench: cannot read %s or %s (build the models with tools/models/build.sh)\n",
                     photoPath.c_str(), modelPath.c_str());
        return 1;
    }
    cv::resize(photo, photo, cv::Size(800, 1000), 0, 0, cv::INTER_AREA);
    std::printf("photo %s as 800x1000, FKSEG_THREADS=%s\n", photoPath.c_str(), std::getenv("FKSEG_THREADS"));

    auto t0 = std::chrono::steady_clock::now();
    FKSEG_HANDLE h = nullptr;
    if (FKSEG_create_handle(&h, model.data(), static_cast<int>(model.size())) != FKSEG_OK) {
        std::fprintf(stderr, "fkseg_bench: the model was refused\n");
        return 1;
    }
    std::printf("model load      %7.0f ms\n", msSince(t0));

    const cv::Mat bg(photo.size(), CV_8UC3, cv::Scalar(255, 255, 255));
    cv::Mat out(photo.size(), CV_8UC3);
    for (int side : {1024, 768}) {
        FKSEG_OPTIONS o{};
        o.frames_in_flight = 1;
        o.param_int = side;
        if (FKSEG_reset_handle(h, photo.cols, photo.rows, bg.cols, bg.rows, 0, 0, 0, bg.data, &o) != FKSEG_OK)
            return 1;
        // The first frame of a size also sets the network up for it; later frames of that size don't.
        std::vector<double> ms;
        for (int run = 0; run < 6; ++run) {
            t0 = std::chrono::steady_clock::now();
            if (FKSEG_process_frame(h, photo.data, out.data, nullptr) != FKSEG_OK) {
                std::fprintf(stderr, "fkseg_bench: process_frame failed\n");
                return 1;
            }
            ms.push_back(msSince(t0));
        }
        const double first = ms.front();
        ms.erase(ms.begin());
        std::sort(ms.begin(), ms.end());
        std::printf("input %4d      first %7.0f ms, then median %7.0f ms, max %7.0f ms\n", side, first,
                    ms[ms.size() / 2], ms.back());
        if (savePath && side == 1024)
            cv::imwrite(savePath, out);
    }
    std::printf("peak RSS        %7ld MB (kit only)\n", peakRssMb());

    // Shapes alternating frame by frame (portrait and landscape, the same area) against one shape.
    cv::Mat landscape;
    cv::transpose(photo, landscape);
    const double one = kitFrames(h, {&photo}, 7);
    const double alternating = kitFrames(h, {&photo, &landscape}, 8);
    std::printf("one shape       median %7.0f ms; alternating 800x1000 / 1000x800 median %7.0f ms (%+.0f %%)\n", one,
                alternating, 100.0 * (alternating / one - 1));

    // Side by side with the reference engine, in this same run.
    const double reference = openCvForward(model, photo, 3);
    const double ours = kitFrames(h, {&photo}, 5);
    std::printf("OpenCV DNN, the network alone at 832x1024 on 2 threads: median %7.0f ms\n", reference);
    std::printf("kit on ONNX Runtime, whole frame (pre- and post-processing included): median %7.0f ms, %.2fx faster\n",
                ours, reference / ours);
    FKSEG_release_handle(h);
    FKSEG_release_module();
    return 0;
}
