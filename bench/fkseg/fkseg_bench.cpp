// Segmentation time of an 800x1000 photo on two threads at both input sizes (the long side; the short
// one follows the photo), and peak memory.
// usage: fkseg_bench [photo] [model.cpu] [composite-out.png]
#include "fkseg_sdk.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

double msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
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
    FKSEG_release_handle(h);
    FKSEG_release_module();
    std::printf("peak RSS        %7ld MB\n", peakRssMb());
    return 0;
}
