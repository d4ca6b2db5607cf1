// Portrait segmentation: the ISNet matting network (ONNX Runtime, CPU) gives a soft person mask,
// only the subject's region of it is kept, and the frame is blended onto the plain background.
//
// Settings from the environment:
//   FKSEG_INPUT_SIZE  long side of the network input, a multiple of 64 in 256..2048 (default 1024;
//                     768 for slow machines); read at FKSEG_reset_handle. A non-zero options.param_int
//                     overrides it. The short side follows the frame's aspect, rounded to a multiple
//                     of 64: nothing is squashed, and a portrait costs less than a square.
//   FKSEG_THREADS     threads the network runs on (default 2, at most 64); read at FKSEG_create_handle.
#include "fkseg_sdk.h"

#include "OrtRuntime.h"
#include "modelpack.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kDefaultSide = 1024;
constexpr int kMinSide = 256;
constexpr int kMaxSide = 2048;
constexpr int kDefaultThreads = 2;
constexpr int kMaxDimension = 20000;            // per side, camera and background
constexpr long long kMaxPixels = 64LL << 20;    // per image; 3000x4000 photos are far below
constexpr int kMinModelBytes = 8 + 4 + 32;      // empty container

struct Handle {
    std::mutex lock;                            // one frame at a time per handle
    std::unique_ptr<ort::Session> net;
    bool ready = false;                         // reset done
    int side = kDefaultSide;
    int cameraW = 0, cameraH = 0, bgW = 0, bgH = 0, offsetX = 0, offsetY = 0;
    std::vector<uint8_t> background;
};

// Handles the caller holds; anything else passed in is refused, not dereferenced.
std::mutex g_registryLock;
std::map<void*, std::shared_ptr<Handle>> g_handles;

std::shared_ptr<Handle> find(FKSEG_HANDLE h)
{
    if (!h)
        return nullptr;
    std::lock_guard<std::mutex> guard(g_registryLock);
    auto it = g_handles.find(h);
    return it == g_handles.end() ? nullptr : it->second;
}

int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (*end == '\0' && n > 0 && n < 1 << 20) ? static_cast<int>(n) : fallback;
}

bool validSide(int s) { return s >= kMinSide && s <= kMaxSide && s % 64 == 0; }

// Network input for a frame: the long side is `side`, the short one keeps the aspect. Multiples of
// 64, because the network halves its input six times and joins each level with the one above.
cv::Size networkInput(int side, int width, int height)
{
    const double shortSide = static_cast<double>(side) * std::min(width, height) / std::max(width, height);
    const int rounded = std::clamp(static_cast<int>(std::lround(shortSide / 64)) * 64, 64, side);
    return width >= height ? cv::Size(side, rounded) : cv::Size(rounded, side);
}

bool validImage(int w, int h)
{
    return w > 0 && h > 0 && w <= kMaxDimension && h <= kMaxDimension &&
           static_cast<long long>(w) * h <= kMaxPixels;
}

// Keeps the subject and drops everything else the network found salient (a neighbour at the
// edge, objects apart from the person). Rule: pieces of the confident mask (alpha >= 0.5) closer
// than side/64 belong together; of these groups the one with the largest centre-weighted area
// (weight 1 at the vertical centre line, falling linearly to 0 at the left and right edges) is
// the subject, as an identity photo centres its sitter. Soft alpha within the group's reach is
// kept so hair and edges stay smooth; every other pixel becomes pure background.
cv::Mat keepSubject(const cv::Mat& alpha)
{
    cv::Mat core = alpha >= 0.5f;
    if (cv::countNonZero(core) == 0)
        return cv::Mat::zeros(alpha.size(), CV_32F);
    const int gap = std::max(2, std::max(alpha.cols, alpha.rows) / 128);
    cv::Mat grouped;
    cv::dilate(core, grouped, cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * gap + 1, 2 * gap + 1)));
    cv::Mat labels;
    const int n = cv::connectedComponents(grouped, labels, 8, CV_32S);
    std::vector<double> score(n, 0.0);
    const double cx = (alpha.cols - 1) / 2.0;
    for (int y = 0; y < core.rows; ++y) {
        const uint8_t* c = core.ptr<uint8_t>(y);
        const int* l = labels.ptr<int>(y);
        for (int x = 0; x < core.cols; ++x)
            if (c[x])
                score[l[x]] += 1.0 - std::abs(x - cx) / (cx + 1.0);
    }
    const int best = static_cast<int>(std::max_element(score.begin() + 1, score.end()) - score.begin());
    cv::Mat kept = cv::Mat::zeros(alpha.size(), CV_32F);
    alpha.copyTo(kept, labels == best);
    return kept;
}

// The photo's own background behind the soft edges, so those pixels can be unmixed before they are
// put on the new colour (otherwise hair keeps a fringe of the old background). Estimated on a coarse
// grid by normalised blurring of the clearly-background pixels.
class OldBackground {
public:
    OldBackground(const cv::Mat& smallBgr, const cv::Mat& rawAlpha, cv::Size camera) : camera_(camera)
    {
        cv::Mat img, alpha;
        cv::resize(smallBgr, img, cv::Size(kGrid, kGrid), 0, 0, cv::INTER_AREA);
        cv::resize(rawAlpha, alpha, cv::Size(kGrid, kGrid), 0, 0, cv::INTER_AREA);
        cv::Mat weight = alpha < 0.05f, weightF, imgF;
        weight.convertTo(weightF, CV_32F, 1.0 / 255);
        img.convertTo(imgF, CV_32FC3);
        cv::Mat channels[4];
        cv::split(imgF, channels);
        for (int c = 0; c < 3; ++c)
            channels[c] = channels[c].mul(weightF);
        channels[3] = weightF;
        cv::merge(channels, 4, sums_);
        cv::GaussianBlur(sums_, sums_, cv::Size(), kGrid / 64.0);
    }

    // Old background colour at a camera pixel; false where no background is near enough to tell.
    bool at(int x, int y, float bgr[3]) const
    {
        const float fx = std::clamp((x + 0.5f) * kGrid / camera_.width - 0.5f, 0.0f, kGrid - 1.0f);
        const float fy = std::clamp((y + 0.5f) * kGrid / camera_.height - 0.5f, 0.0f, kGrid - 1.0f);
        const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
        const int x1 = std::min(x0 + 1, kGrid - 1), y1 = std::min(y0 + 1, kGrid - 1);
        const float ax = fx - x0, ay = fy - y0;
        float v[4];
        for (int c = 0; c < 4; ++c) {
            const float top = sums_.at<cv::Vec4f>(y0, x0)[c] * (1 - ax) + sums_.at<cv::Vec4f>(y0, x1)[c] * ax;
            const float bottom = sums_.at<cv::Vec4f>(y1, x0)[c] * (1 - ax) + sums_.at<cv::Vec4f>(y1, x1)[c] * ax;
            v[c] = top * (1 - ay) + bottom * ay;
        }
        if (v[3] < 1e-3f)
            return false;
        for (int c = 0; c < 3; ++c)
            bgr[c] = v[c] / v[3];
        return true;
    }

private:
    static constexpr int kGrid = 256;
    cv::Size camera_;
    cv::Mat sums_;  // blurred (B*w, G*w, R*w, w)
};

struct Matte {
    cv::Mat alpha;                   // 8-bit, camera size
    std::unique_ptr<OldBackground> old;
};

// ---- the network ----------------------------------------------------------------------------------

std::atomic<FKSEG_LOG_CALLBACK> g_logCallback{nullptr};

void logLine(const std::string& text)
{
    if (const FKSEG_LOG_CALLBACK callback = g_logCallback.load())
        callback(text.c_str());
    else
        std::fprintf(stderr, "fkseg: %s\n", text.c_str());
}

// The matting network on the runtime beside this library: input "input" (1x3xHxW, RGB scaled as
// (x - 128) / 256), output "output" (1x1xHxW alpha). Returns FKSEG_OK or the code to answer.
int loadNetwork(std::string_view bytes, std::unique_ptr<ort::Session>& net)
{
    const ort::Runtime* runtime = nullptr;
    try {
        runtime = &ort::Runtime::load(ort::Runtime::besideThisModule());
    } catch (const ort::Error& e) {
        logLine(e.what());
        return FKSEG_ERROR;
    }
    try {
        const int threads = std::min(envInt("FKSEG_THREADS", kDefaultThreads), 64);
        net = std::make_unique<ort::Session>(*runtime, bytes.data(), bytes.size(), threads);
    } catch (const ort::Error& e) {
        logLine(e.what());
        return FKSEG_INVALID_ARGUMENT;  // bytes that are not a network the runtime can run
    }
    // A network of another kind has no alpha output of that name.
    if (!net->hasInput("input") || !net->hasOutput("output")) {
        logLine("the model is not the matting network (no \"input\" and \"output\")");
        net.reset();
        return FKSEG_INVALID_ARGUMENT;
    }
    return FKSEG_OK;
}

std::vector<float> runNetwork(const ort::Session& net, const cv::Mat& blob)
{
    try {
        auto out = net.run("input", blob.ptr<float>(), {blob.size[0], blob.size[1], blob.size[2], blob.size[3]}, {"output"});
        return std::move(out.front().data);
    } catch (const ort::Error& e) {
        logLine(e.what());
        throw;
    }
}

// Person matte of one frame.
Matte personMatte(Handle& h, const uint8_t* frame)
{
    const cv::Mat image(h.cameraH, h.cameraW, CV_8UC3, const_cast<uint8_t*>(frame));
    const cv::Size net = networkInput(h.side, image.cols, image.rows);
    cv::Mat input;
    const bool shrinking = image.cols > net.width || image.rows > net.height;
    cv::resize(image, input, net, 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
    // The network was trained on RGB scaled as (x - 128) / 256.
    const cv::Mat blob = cv::dnn::blobFromImage(input, 1.0 / 256, cv::Size(), cv::Scalar(128, 128, 128), true, false);

    const std::vector<float> out = runNetwork(*h.net, blob);
    if (out.size() != static_cast<size_t>(net.area()))
        throw std::runtime_error("unexpected network output size");

    const cv::Mat raw(net, CV_32F, const_cast<float*>(out.data()));
    const cv::Mat alpha = keepSubject(raw);
    // Faint haze becomes pure background and near-certain person stays untouched.
    cv::Mat alpha8;
    alpha.convertTo(alpha8, CV_8U, 255.0);
    cv::threshold(alpha8, alpha8, 4, 0, cv::THRESH_TOZERO);
    alpha8.setTo(255, alpha8 >= 251);
    Matte m;
    cv::resize(alpha8, m.alpha, image.size(), 0, 0, cv::INTER_LINEAR);
    m.old = std::make_unique<OldBackground>(input, raw, image.size());
    return m;
}

// One soft-edge pixel: unmix the person's colour F from I = a F + (1 - a) B_old, clamp it to the
// valid range (which bounds what a poor estimate can leak to a times 255, as a plain blend does),
// and blend F onto the new colour.
inline void blendEdge(const uint8_t* src, const uint8_t* bg, unsigned w, const float* oldBg, uint8_t* out)
{
    const float a = w / 255.0f;
    for (int c = 0; c < 3; ++c) {
        const float f = oldBg ? std::clamp((src[c] - (1 - a) * oldBg[c]) / a, 0.0f, 255.0f) : src[c];
        out[c] = static_cast<uint8_t>(std::clamp(a * f + (1 - a) * bg[c] + 0.5f, 0.0f, 255.0f));
    }
}

// Background with the frame blended in at the offsets. Row by row, reading each frame pixel
// before writing the output pixel, so an output buffer that is the frame itself stays correct.
// Alpha 0 gives exactly the background colour and alpha 255 exactly the frame's pixel.
void composite(const Handle& h, const uint8_t* frame, const Matte& m, uint8_t* output)
{
    const long long x0 = std::max<long long>(0, h.offsetX), x1 = std::min<long long>(h.bgW, 0LL + h.offsetX + h.cameraW);
    const long long y0 = std::max<long long>(0, h.offsetY), y1 = std::min<long long>(h.bgH, 0LL + h.offsetY + h.cameraH);
    const size_t rowBytes = static_cast<size_t>(h.bgW) * 3;
    for (long long y = 0; y < h.bgH; ++y) {
        uint8_t* out = output + y * rowBytes;
        const uint8_t* bg = h.background.data() + y * rowBytes;
        if (y < y0 || y >= y1 || x0 >= x1) {
            std::memmove(out, bg, rowBytes);
            continue;
        }
        const long long fy = y - h.offsetY;
        const uint8_t* src = frame + (fy * h.cameraW + (x0 - h.offsetX)) * 3;
        const uint8_t* a = m.alpha.ptr<uint8_t>(static_cast<int>(fy)) + (x0 - h.offsetX);
        std::memmove(out, bg, static_cast<size_t>(x0) * 3);
        for (long long x = x0; x < x1; ++x, src += 3, ++a) {
            uint8_t* o = out + x * 3;
            const uint8_t* b = bg + x * 3;
            if (*a == 0) {
                o[0] = b[0], o[1] = b[1], o[2] = b[2];
            } else if (*a == 255) {
                o[0] = src[0], o[1] = src[1], o[2] = src[2];
            } else {
                float old[3];
                const bool known = m.old && m.old->at(static_cast<int>(x - h.offsetX), static_cast<int>(fy), old);
                blendEdge(src, b, *a, known ? old : nullptr, o);
            }
        }
        std::memmove(out + x1 * 3, bg + x1 * 3, rowBytes - static_cast<size_t>(x1) * 3);
    }
}

} // namespace

extern "C" {

bool FKSEG_can_use_gpu(void)
{
    return false;
}

int FKSEG_create_handle(FKSEG_HANDLE* handle, const void* model, int size)
{
    if (!handle)
        return FKSEG_INVALID_ARGUMENT;
    *handle = nullptr;
    if (!model || size < kMinModelBytes)
        return FKSEG_INVALID_ARGUMENT;
    try {
        // The network takes its own copy; the caller's buffer is not kept.
        std::map<std::string, std::string_view> entries;
        if (!modelpack::read(model, static_cast<size_t>(size), entries))
            return FKSEG_INVALID_ARGUMENT;
        auto it = entries.find("isnet.onnx");
        if (it == entries.end())
            return FKSEG_INVALID_ARGUMENT;
        auto h = std::make_shared<Handle>();
        const int rc = loadNetwork(it->second, h->net);
        if (rc != FKSEG_OK)
            return rc;
        std::lock_guard<std::mutex> guard(g_registryLock);
        g_handles.emplace(h.get(), h);
        *handle = h.get();
        return FKSEG_OK;
    } catch (...) {
        return FKSEG_ERROR;
    }
}

int FKSEG_reset_handle(FKSEG_HANDLE handle, int camera_width, int camera_height, int background_width,
                       int background_height, int camera_offset_x, int camera_offset_y, int reserved,
                       const uint8_t* background, const FKSEG_OPTIONS* options)
{
    (void)reserved;
    try {
        auto h = find(handle);
        if (!h || !background || !options)
            return FKSEG_INVALID_ARGUMENT;
        if (!validImage(camera_width, camera_height) || !validImage(background_width, background_height))
            return FKSEG_INVALID_ARGUMENT;
        // Only the synchronous mode exists here: each frame's own composite is returned.
        if (options->frames_in_flight != 1)
            return FKSEG_INVALID_ARGUMENT;
        // A bad option is the caller's error; a bad environment setting falls back to the default.
        int side = options->param_int;
        if (side == 0) {
            side = envInt("FKSEG_INPUT_SIZE", kDefaultSide);
            if (!validSide(side))
                side = kDefaultSide;
        }
        if (!validSide(side))
            return FKSEG_INVALID_ARGUMENT;
        std::lock_guard<std::mutex> guard(h->lock);
        h->ready = false;
        h->background.assign(background, background + static_cast<size_t>(background_width) * background_height * 3);
        h->side = side;
        h->cameraW = camera_width;
        h->cameraH = camera_height;
        h->bgW = background_width;
        h->bgH = background_height;
        h->offsetX = camera_offset_x;
        h->offsetY = camera_offset_y;
        h->ready = true;
        return FKSEG_OK;
    } catch (const std::bad_alloc&) {
        return FKSEG_ERROR;
    } catch (...) {
        return FKSEG_ERROR;
    }
}

int FKSEG_process_frame(FKSEG_HANDLE handle, const uint8_t* frame, uint8_t* output, float* mask)
{
    try {
        auto h = find(handle);
        if (!h || !frame)
            return FKSEG_INVALID_ARGUMENT;
        std::lock_guard<std::mutex> guard(h->lock);
        if (!h->ready)
            return FKSEG_NOT_READY;
        const Matte matte = personMatte(*h, frame);
        if (mask) {
            cv::Mat m(h->cameraH, h->cameraW, CV_32F, mask);
            matte.alpha.convertTo(m, CV_32F, 1.0 / 255);
        }
        if (output)
            composite(*h, frame, matte, output);
        return FKSEG_OK;
    } catch (...) {
        return FKSEG_ERROR;
    }
}

int FKSEG_release_handle(FKSEG_HANDLE handle)
{
    try {
        std::shared_ptr<Handle> h;  // freed outside the registry lock; an in-flight call keeps its own reference
        {
            std::lock_guard<std::mutex> guard(g_registryLock);
            auto it = g_handles.find(handle);
            if (!handle || it == g_handles.end())
                return FKSEG_INVALID_ARGUMENT;
            h = std::move(it->second);
            g_handles.erase(it);
        }
        return FKSEG_OK;
    } catch (...) {
        return FKSEG_ERROR;
    }
}

void FKSEG_set_log_callback(FKSEG_LOG_CALLBACK callback)
{
    g_logCallback.store(callback);
}

int FKSEG_release_module(void)
{
    try {
        std::map<void*, std::shared_ptr<Handle>> all;
        {
            std::lock_guard<std::mutex> guard(g_registryLock);
            all.swap(g_handles);
        }
        return FKSEG_OK;
    } catch (...) {
        return FKSEG_ERROR;
    }
}

} // extern "C"
