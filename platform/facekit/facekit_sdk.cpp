// The exported table `fk_face` over FaceEngine. Handles are checked against the live ones, so a
// stale or foreign pointer answers FK_INVALID_HANDLE instead of being used; nothing throws out.
#include "facekit_sdk.h"

#include "FaceEngine.h"
#include "modelpack.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>

namespace {

using facekit::FaceEngine;
using facekit::FaceResult;

// Largest image side and area the kit accepts (a 16-megapixel photo; the worker reduces larger ones).
constexpr int32_t kMaxSide = 8192;
// Up to 16,777,216 pixels: 4096 x 4096 passes, and so does 8192 x 2048, since the side limit and
// the area limit are checked separately.
constexpr int64_t kMaxArea = 16LL * 1024 * 1024;
constexpr int kMaxThreads = 4;
// 128 floats of 4 bytes, so 512 bytes: the only length ComputeFaceFeature reports and
// ReadFaceFeature and FaceCompare accept.
constexpr int32_t kFeatureBytes = FaceEngine::kFeatureSize * int32_t(sizeof(float));

// Width and height are fixed when the handle is created. The pixels stay in the caller's buffer
// and are read again at every analysis, so that buffer must stay valid and unchanged while calls
// use this handle. Rows are read packed, width times channels bytes each.
struct Image {
    int32_t width = 0, height = 0;
    const uint8_t *pixels = nullptr;
    // -1 until SetImageData sets FK_IMAGE_GRAY or FK_IMAGE_BGR.
    int32_t mode = -1;
    // 0 means no data yet. Values come from one global counter, so no two SetImageData calls ever
    // share a generation, even across handles.
    uint64_t generation = 0; // changes with every SetImageData
};

// One per API handle. The mutex serialises every call that touches the engine, the cached faces or
// the last feature.
struct Api {
    std::mutex mutex;
    std::unique_ptr<FaceEngine> engine;
    FK_DETECT_CONFIG config{};
    std::vector<FaceResult> faces;
    uint64_t detectedGeneration = 0; // image content the faces belong to
    // Only compared with an image handle's address, never dereferenced, so it may keep the address
    // of a destroyed image.
    const Image *detectedImage = nullptr;
    // The descriptor from the last successful ComputeFaceFeature, kept for ReadFaceFeature; empty
    // until then.
    std::vector<float> feature;
};

// Detection configuration: [0] smallest face width in pixels, [1] most faces reported, [2] detector
// score in percent a candidate needs, [3] mode (0 detection, 1 tracking: handled as detection),
// [4]..[8] reserved, 0.
constexpr FK_DETECT_CONFIG kDefaultConfig{{32, 16, 20, 1, 0, 0, 0, 0, 0}};

// Guards both handle sets, nextGeneration and SetImageData's writes to an Image.
std::mutex registryMutex;
// Function-local statics, built on first use.
std::set<const void *> &apis()
{
    static std::set<const void *> s;
    return s;
}
std::set<const void *> &images()
{
    static std::set<const void *> s;
    return s;
}
uint64_t nextGeneration = 0;

const char kVersion[] = "facekit 1.0.0 (ssd-mobilenet-v1 detector, hog check, 68-point landmarks, 128-d descriptor)";

// Only looks the pointer up in the set; an unknown pointer is never dereferenced.
bool liveApi(const void *h)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    return h && apis().count(h);
}

bool liveImage(const void *h)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    return h && images().count(h);
}

// Atomic, so FK_SetLogCallback may swap it while another thread is logging. logLine loads it once
// per line.
std::atomic<FK_LOG_CALLBACK> logCallback{nullptr};

void logLine(const char *text)
{
    if (const FK_LOG_CALLBACK callback = logCallback.load())
        callback(text);
    else
        std::fprintf(stderr, "facekit: %s\n", text);
}

// Maps every exception to a result code so none crosses the C boundary. Out-of-memory is not
// logged, since logging could itself allocate.
template <typename F> FK_RESULT guarded(F &&f)
{
    try {
        return f();
    } catch (const std::bad_alloc &) {
        return FK_INVALID_ARGUMENT;
    } catch (const std::exception &e) {
        logLine(e.what()); // a network that failed on its input, for one
        return FK_INVALID_ARGUMENT;
    } catch (...) {
        return FK_INVALID_ARGUMENT;
    }
}

// Ranges: [0] 8..kMaxSide, [1] 1..64, [2] 1..99, [3] 0 or 1, and [4]..[8] must be 0. The default
// config passes these checks.
bool validConfig(const FK_DETECT_CONFIG &c)
{
    const int32_t *v = c.values;
    if (v[0] < 8 || v[0] > kMaxSide || v[1] < 1 || v[1] > 64 || v[2] < 1 || v[2] > 99 || (v[3] != 0 && v[3] != 1))
        return false;
    for (int i = 4; i < 9; ++i)
        if (v[i] != 0)
            return false;
    return true;
}

cv::Mat imageMat(const Image &img)
{
    // Wraps the caller's pixels without copying them. const_cast is needed only because cv::Mat
    // takes a non-const pointer; the analysis reads the data.
    return cv::Mat(img.height, img.width, img.mode == FK_IMAGE_BGR ? CV_8UC3 : CV_8UC1, const_cast<uint8_t *>(img.pixels));
}

// Faces of this image, analysed now unless the last detection was on the same content.
FK_RESULT facesOf(Api &api, const Image &img)
{
    // An image handle whose data was never set has null pixels and is refused here, before the
    // cache check.
    if (!img.pixels)
        return FK_INVALID_ARGUMENT;
    // Needs both the same handle and the same generation. An image destroyed and another created
    // at the same address still misses, because the new one's SetImageData draws a fresh
    // generation.
    if (api.detectedImage == &img && api.detectedGeneration == img.generation)
        return FK_OK;
    // Nothing of an earlier image survives a failed analysis.
    api.faces.clear();
    // Cleared before analysis: if analyse throws, guarded returns FK_INVALID_ARGUMENT and the next
    // call analyses again, rather than finding the old faces.
    api.detectedImage = nullptr;
    facekit::DetectSettings st;
    st.minFace = api.config.values[0];
    st.maxFaces = api.config.values[1];
    st.minScorePercent = api.config.values[2];
    // The detection mode in values[3] is not passed on: both modes run the same analysis.
    api.faces = api.engine->analyse(imageMat(img), st);
    api.detectedImage = &img;
    api.detectedGeneration = img.generation;
    return FK_OK;
}

// Record's spare room after the 68 points: raw measures for diagnostics and calibration.
enum { kRawBase = 136 };

// On any failure *handle is left null. On success the caller owns the handle until
// ReleaseApiHandle.
FK_RESULT CreateApiHandle(const void *model, int32_t size, FK_API_HANDLE *handle)
{
    return guarded([&]() -> FK_RESULT {
        if (!handle)
            return FK_INVALID_ARGUMENT;
        *handle = nullptr;
        if (!model || size <= 0)
            return FK_INVALID_ARGUMENT;
        // The networks take their own copies while the engine is made; the caller's buffer is not kept.
        std::map<std::string, std::string_view> entries;
        // size is known to be positive here, so the cast to size_t cannot wrap.
        if (!modelpack::read(model, size_t(size), entries))
            return FK_MODEL_ERROR;
        const auto det = entries.find("detector.onnx"), desc = entries.find("descriptor.onnx"),
                   lm = entries.find("landmarks.dat");
        if (det == entries.end() || desc == entries.end() || lm == entries.end())
            return FK_MODEL_ERROR;
        auto api = std::make_unique<Api>();
        try {
            // Only a ModelError counts as a model failure. Any other exception from the engine's
            // construction falls through to guarded, which answers FK_INVALID_ARGUMENT.
            api->engine = std::make_unique<FaceEngine>(det->second, desc->second, lm->second);
        } catch (const facekit::ModelError &e) {
            logLine(e.what());
            return FK_MODEL_ERROR;
        }
        api->config = kDefaultConfig;
        // OpenCV's resizing and colour work would take every core; a few are plenty for one face photo
        // and leave room for the segmentation running beside it (the networks have their own threads).
        if (cv::getNumThreads() > kMaxThreads)
            cv::setNumThreads(kMaxThreads);
        // Registered last, so a handle is never visible to other calls before its engine and
        // config are ready.
        std::lock_guard<std::mutex> lock(registryMutex);
        apis().insert(api.get());
        *handle = api.release();
        return FK_OK;
    });
}

FK_RESULT ReleaseApiHandle(FK_API_HANDLE handle)
{
    return guarded([&]() -> FK_RESULT {
        {
            std::lock_guard<std::mutex> lock(registryMutex);
            // Removing it from the registry first makes every later call on this handle answer
            // FK_INVALID_HANDLE before the Api is freed.
            if (!handle || !apis().erase(handle))
                return FK_INVALID_HANDLE;
        }
        Api *api = static_cast<Api *>(handle);
        { std::lock_guard<std::mutex> wait(api->mutex); } // a call still running on it finishes first
        delete api;
        return FK_OK;
    });
}

// Needs no handle; the text is static and stays valid for the life of the library.
const char *GetVersionText(void) { return kVersion; }

FK_RESULT GetDetectConfig(FK_API_HANDLE handle, FK_DETECT_CONFIG *config)
{
    return guarded([&]() -> FK_RESULT {
        if (!liveApi(handle))
            return FK_INVALID_HANDLE;
        if (!config)
            return FK_INVALID_ARGUMENT;
        Api *api = static_cast<Api *>(handle);
        std::lock_guard<std::mutex> lock(api->mutex);
        *config = api->config;
        return FK_OK;
    });
}

FK_RESULT SetDetectConfig(FK_API_HANDLE handle, const FK_DETECT_CONFIG *config)
{
    return guarded([&]() -> FK_RESULT {
        if (!liveApi(handle))
            return FK_INVALID_HANDLE;
        if (!config || !validConfig(*config))
            return FK_INVALID_ARGUMENT;
        Api *api = static_cast<Api *>(handle);
        std::lock_guard<std::mutex> lock(api->mutex);
        api->config = *config;
        // The cached faces stay, but the next call that needs faces analyses again with the new
        // settings.
        api->detectedImage = nullptr; // later detections follow the new settings
        return FK_OK;
    });
}

FK_RESULT Detect(FK_API_HANDLE handle, FK_IMAGE_HANDLE image, int32_t *count)
{
    return guarded([&]() -> FK_RESULT {
        if (!liveApi(handle) || !liveImage(image))
            return FK_INVALID_HANDLE;
        if (!count)
            return FK_INVALID_ARGUMENT;
        *count = 0;
        Api *api = static_cast<Api *>(handle);
        std::lock_guard<std::mutex> lock(api->mutex);
        // Clearing the cache forces facesOf to analyse even when the image content is unchanged.
        api->detectedImage = nullptr; // Detect always looks again
        const FK_RESULT rc = facesOf(*api, *static_cast<Image *>(image));
        if (rc != FK_OK)
            return rc;
        *count = int32_t(api->faces.size());
        return FK_OK;
    });
}

// Fills the fields shared by GetFaceInfo and GetAttribute. The 4 bytes copied include the string's
// terminating zero.
void writeKitData(const FaceResult &f, FK_FACE *face)
{
    std::memcpy(face->kit_header, "FK1", 4);
    // Converts x, y, width, height into left, top, right and bottom, with right and bottom one
    // past the last pixel; e.g. x 10, width 50 gives left 10, right 60.
    face->rect = FK_RECT{f.rect.x, f.rect.y, f.rect.x + f.rect.width, f.rect.y + f.rect.height};
    for (int i = 0; i < 68; ++i) {
        face->landmarks[2 * i] = f.lm[i].x;
        face->landmarks[2 * i + 1] = f.lm[i].y;
    }
    // Written to landmark slots 136..146 in this order: ssdLogit, hogMargin, earLeft, earRight,
    // mar, crete, bridge, darkRatio, lipRingDa, mouthEdges, rims.
    const double raw[] = {f.raw.ssdLogit, f.raw.hogMargin, f.raw.earLeft, f.raw.earRight, f.raw.mar,
                          f.raw.chip.crete, f.raw.chip.bridge, f.raw.chip.darkRatio, f.raw.chip.lipRingDa,
                          f.raw.chip.mouthEdges, f.raw.chip.rims};
    for (size_t i = 0; i < sizeof raw / sizeof raw[0]; ++i)
        face->landmarks[kRawBase + i] = float(raw[i]);
}

// Reads the faces of the last analysis, whatever image that was; it takes no image and never
// analyses.
FK_RESULT GetFaceInfo(FK_API_HANDLE handle, int32_t index, FK_FACE *face)
{
    return guarded([&]() -> FK_RESULT {
        if (!liveApi(handle))
            return FK_INVALID_HANDLE;
        if (!face)
            return FK_INVALID_ARGUMENT;
        Api *api = static_cast<Api *>(handle);
        std::lock_guard<std::mutex> lock(api->mutex);
        if (index < 0 || size_t(index) >= api->faces.size())
            return FK_INDEX_OUT_OF_RANGE;
        const FaceResult &f = api->faces[size_t(index)];
        writeKitData(f, face);
        // Confidence is written only here; GetAttribute leaves the caller's value in this field.
        face->confidence = float(f.confidence);
        return FK_OK;
    });
}

FK_RESULT GetAttribute(FK_API_HANDLE handle, FK_IMAGE_HANDLE image, int32_t index, uint32_t flags, FK_FACE *face)
{
    return guarded([&]() -> FK_RESULT {
        if (!liveApi(handle) || !liveImage(image))
            return FK_INVALID_HANDLE;
        // Only the low six flag bits are accepted. Bits outside the four handled below are
        // accepted and write nothing.
        if (!face || (flags & ~uint32_t(63)) != 0)
            return FK_INVALID_ARGUMENT;
        Api *api = static_cast<Api *>(handle);
        std::lock_guard<std::mutex> lock(api->mutex);
        // Analyses only if this image's current content was not the last analysed, so repeated
        // attribute queries on one image reuse the detection.
        const FK_RESULT rc = facesOf(*api, *static_cast<Image *>(image));
        if (rc != FK_OK)
            return rc;
        if (index < 0 || size_t(index) >= api->faces.size())
            return FK_INDEX_OUT_OF_RANGE;
        const FaceResult &f = api->faces[size_t(index)];
        writeKitData(f, face);
        if (flags & FK_ATTR_POSE) {
            face->pitch = float(f.pose.pitch);
            face->yaw = float(f.pose.yaw);
            face->roll = float(f.pose.roll);
        }
        if (flags & FK_ATTR_EYE_STATUS) {
            std::copy(f.leftEye.begin(), f.leftEye.end(), face->left_eye);
            std::copy(f.rightEye.begin(), f.rightEye.end(), face->right_eye);
        }
        if (flags & FK_ATTR_MOUTH_STATUS)
            std::copy(f.mouth.begin(), f.mouth.end(), face->mouth);
        if (flags & FK_ATTR_BLURNESS)
            face->blurness = float(f.blurness);
        // Age, gender and minority have no model here: their fields stay as the caller left them.
        return FK_OK;
    });
}

FK_RESULT CreateImageHandle(int32_t width, int32_t height, FK_IMAGE_HANDLE *image)
{
    return guarded([&]() -> FK_RESULT {
        if (!image)
            return FK_INVALID_ARGUMENT;
        *image = nullptr;
        // Checks the sides first, so the area is only computed from values already known to be
        // positive. It is done in 64 bits.
        if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || int64_t(width) * height > kMaxArea)
            return FK_INVALID_ARGUMENT;
        auto img = std::make_unique<Image>();
        img->width = width;
        img->height = height;
        std::lock_guard<std::mutex> lock(registryMutex);
        images().insert(img.get());
        *image = img.release();
        return FK_OK;
    });
}

FK_RESULT SetImageData(FK_IMAGE_HANDLE image, const uint8_t *pixels, int32_t mode)
{
    return guarded([&]() -> FK_RESULT {
        if (!liveImage(image))
            return FK_INVALID_HANDLE;
        if (!pixels || (mode != FK_IMAGE_GRAY && mode != FK_IMAGE_BGR))
            return FK_INVALID_ARGUMENT;
        Image *img = static_cast<Image *>(image);
        std::lock_guard<std::mutex> lock(registryMutex);
        img->pixels = pixels;
        img->mode = mode;
        // Taken under registryMutex, so two handles updated at once still get distinct
        // generations.
        img->generation = ++nextGeneration;
        return FK_OK;
    });
}

FK_RESULT DestroyImageHandle(FK_IMAGE_HANDLE image)
{
    return guarded([&]() -> FK_RESULT {
        std::lock_guard<std::mutex> lock(registryMutex);
        // Erased and deleted under the same lock, so no other call can validate this handle
        // between the two steps.
        if (!image || !images().erase(image))
            return FK_INVALID_HANDLE;
        delete static_cast<Image *>(image);
        return FK_OK;
    });
}

FK_RESULT ComputeFaceFeature(FK_API_HANDLE handle, FK_IMAGE_HANDLE image, int32_t index, int32_t *length)
{
    return guarded([&]() -> FK_RESULT {
        if (!liveApi(handle) || !liveImage(image))
            return FK_INVALID_HANDLE;
        if (!length)
            return FK_INVALID_ARGUMENT;
        *length = 0;
        Api *api = static_cast<Api *>(handle);
        std::lock_guard<std::mutex> lock(api->mutex);
        const Image &img = *static_cast<Image *>(image);
        // The descriptor is computed from the current pixels, with the face found for that same
        // content.
        const FK_RESULT rc = facesOf(*api, img);
        if (rc != FK_OK)
            return rc;
        if (index < 0 || size_t(index) >= api->faces.size())
            return FK_INDEX_OUT_OF_RANGE;
        // If describe throws, the previous feature is left in place and *length stays 0.
        api->feature = api->engine->describe(imageMat(img), api->faces[size_t(index)]);
        *length = kFeatureBytes;
        return FK_OK;
    });
}

FK_RESULT ReadFaceFeature(FK_API_HANDLE handle, uint8_t *buffer, int32_t length)
{
    return guarded([&]() -> FK_RESULT {
        if (!liveApi(handle))
            return FK_INVALID_HANDLE;
        Api *api = static_cast<Api *>(handle);
        std::lock_guard<std::mutex> lock(api->mutex);
        // The buffer must be exactly kFeatureBytes long; a larger buffer is refused too.
        if (!buffer || api->feature.empty() || length != kFeatureBytes)
            return FK_INVALID_ARGUMENT;
        std::memcpy(buffer, api->feature.data(), size_t(kFeatureBytes));
        return FK_OK;
    });
}

// Copies before checking so that unaligned caller bytes are read safely as floats. Rejects NaN,
// infinity and any magnitude above 1e6.
bool readFeature(const uint8_t *bytes, float *out)
{
    std::memcpy(out, bytes, size_t(kFeatureBytes));
    for (int i = 0; i < FaceEngine::kFeatureSize; ++i)
        if (!std::isfinite(out[i]) || std::fabs(out[i]) > 1e6f)
            return false;
    return true;
}

FK_RESULT FaceCompare(FK_API_HANDLE handle, const uint8_t *feature1, const uint8_t *feature2, int32_t length,
                      double *score)
{
    return guarded([&]() -> FK_RESULT {
        if (!liveApi(handle))
            return FK_INVALID_HANDLE;
        if (!feature1 || !feature2 || !score || length != kFeatureBytes)
            return FK_INVALID_ARGUMENT;
        float a[FaceEngine::kFeatureSize], b[FaceEngine::kFeatureSize];
        if (!readFeature(feature1, a) || !readFeature(feature2, b))
            return FK_INVALID_ARGUMENT;
        *score = facekit::similarity(a, b, FaceEngine::kFeatureSize);
        return FK_OK;
    });
}

FK_RESULT ShutDown(void) { return FK_OK; }

// Fills the table slots this kit does not offer; each one answers FK_INVALID_ARGUMENT.
FK_RESULT Unused(void) { return FK_INVALID_ARGUMENT; }

} // namespace

// Positional aggregate initialisation: each entry must sit in the slot of the matching FK_FACE_API
// member.
extern "C" FK_EXPORT const FK_FACE_API fk_face = {
    CreateApiHandle, Unused,          ReleaseApiHandle, Unused,      GetVersionText,   Unused,
    Unused,          Unused,          Unused,           GetDetectConfig, SetDetectConfig, Detect,
    GetFaceInfo,     Unused,          GetAttribute,     CreateImageHandle, SetImageData, DestroyImageHandle,
    ComputeFaceFeature, ReadFaceFeature, FaceCompare,   Unused,      Unused,           Unused,
    ShutDown};

extern "C" FK_EXPORT void FK_SetLogCallback(FK_LOG_CALLBACK callback)
{
    // A null callback sends log lines back to stderr.
    logCallback.store(callback);
}
