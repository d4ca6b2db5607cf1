/*
 * Answers the adapter's face-kit and segmentation calls from a shared Script and writes what it
 * was handed into a shared Record. install resets both and gives the adapter a function table plus
 * segmentation entries. Most entries append their name to Record::calls, return the scripted
 * result (0 when none is set) and copy their arguments into Record. A test sets Script, calls the
 * adapter, then reads Record. API and segmentation handles are the addresses of two static ints,
 * while image handles are heap Image objects whose creation and destruction are counted.
 */
#include "FakeKit.h"

#include <cstring>
#include <mutex>

namespace fake {

namespace {

// Object behind FK_IMAGE_HANDLE. Its size comes from CreateImageHandle; mode and pixel pointer
// come only from a successful SetImageData, and mode stays -1 until then. The pixels are
// referenced, not copied, so they must still be alive at Detect.
struct Image
{
    int w = 0, h = 0, mode = -1;
    const uint8_t *pixels = nullptr;
};

// Only the addresses matter: a handle equal to &apiToken is accepted, and any other handle gets
// FK_INVALID_HANDLE.
int apiToken = 0;
int segToken = 0;

// The adapter loads the two kits on two threads at once.
std::recursive_mutex &recordLock()
{
    // Recursive because result() and indexed() lock it again while callers such as createApiHandle
    // already hold it.
    static std::recursive_mutex m;
    return m;
}

int result(const QString &name)
{
    std::lock_guard<std::recursive_mutex> lock(recordLock());
    record().calls << name;
    // An entry with no scripted result succeeds with 0.
    return script().results.value(name, 0);
}

int indexed(const QString &name, int index)
{
    std::lock_guard<std::recursive_mutex> lock(recordLock());
    record().calls << QStringLiteral("%1#%2").arg(name).arg(index);
    // The indexed key wins over the plain name. With results {"GetAttribute#1": 3}, index 0
    // returns 0 and index 1 returns 3; with only {"GetAttribute": 1}, every index returns 1.
    const QString key = QStringLiteral("%1#%2").arg(name).arg(index);
    if (script().results.contains(key))
        return script().results.value(key);
    return script().results.value(name, 0);
}

FK_RESULT createApiHandle(const void *model, int32_t size, FK_API_HANDLE *handle)
{
    std::lock_guard<std::recursive_mutex> lock(recordLock());
    const int r = result("CreateApiHandle");
    // The model bytes are kept even when the scripted result is a failure; the handle is written
    // only on success.
    record().faceModel = QByteArray(static_cast<const char *>(model), size);
    if (r == 0)
        *handle = &apiToken;
    return r;
}

FK_RESULT releaseApiHandle(FK_API_HANDLE handle)
{
    if (handle != &apiToken)
        return FK_INVALID_HANDLE;
    return result("ReleaseApiHandle");
}

const char *getVersionText()
{
    std::lock_guard<std::recursive_mutex> lock(recordLock());
    record().calls << "GetVersionText";
    return "fake 1.0";
}

FK_RESULT getDetectConfig(FK_API_HANDLE handle, FK_DETECT_CONFIG *config)
{
    // The call is recorded before the handle check. With a valid handle, the scripted config is
    // written out even when the scripted result is a failure.
    const int r = result("GetDetectConfig");
    if (handle != &apiToken)
        return FK_INVALID_HANDLE;
    *config = script().detectConfig;
    return r;
}

FK_RESULT setDetectConfig(FK_API_HANDLE handle, const FK_DETECT_CONFIG *config)
{
    const int r = result("SetDetectConfig");
    if (handle != &apiToken)
        return FK_INVALID_HANDLE;
    std::lock_guard<std::recursive_mutex> lock(recordLock());
    record().setConfig = *config;
    return r;
}

FK_RESULT detect(FK_API_HANDLE handle, FK_IMAGE_HANDLE image, int32_t *count)
{
    const int r = result("Detect");
    if (handle != &apiToken || !image)
        return FK_INVALID_HANDLE;
    const Image *img = static_cast<const Image *>(image);
    // Bytes per pixel follow the mode set by SetImageData: 3 for BGR, 1 otherwise. A 40 by 30 grey
    // image gives 1200 bytes, copied now through the caller's pointer.
    const int bytes = img->w * img->h * (img->mode == FK_IMAGE_BGR ? 3 : 1);
    record().lastImagePixels = QByteArray(reinterpret_cast<const char *>(img->pixels), bytes);
    if (r == 0)
        *count = static_cast<int32_t>(script().faces.size());
    return r;
}

FK_RESULT getFaceInfo(FK_API_HANDLE handle, int32_t index, FK_FACE *face)
{
    // A face is assembled from two entries: this one supplies box, landmarks and confidence, and
    // getAttribute supplies pose, eyes, blur and mouth. index must be within Script::faces.
    const int r = indexed("GetFaceInfo", index);
    if (handle != &apiToken)
        return FK_INVALID_HANDLE;
    if (r != 0)
        return r;
    const FK_FACE &src = script().faces.at(index);
    face->rect = src.rect;
    std::memcpy(face->landmarks, src.landmarks, sizeof(face->landmarks));
    face->confidence = src.confidence;
    return 0;
}

FK_RESULT getAttribute(FK_API_HANDLE handle, FK_IMAGE_HANDLE, int32_t index, uint32_t flags, FK_FACE *face)
{
    const int r = indexed("GetAttribute", index);
    // Flags are stored before any check, so a test sees them even when the call fails.
    record().attributeFlags = flags;
    if (handle != &apiToken)
        return FK_INVALID_HANDLE;
    if (r != 0)
        return r;
    const FK_FACE &src = script().faces.at(index);
    face->pitch = src.pitch;
    face->yaw = src.yaw;
    face->roll = src.roll;
    std::memcpy(face->left_eye, src.left_eye, sizeof(src.left_eye));
    std::memcpy(face->right_eye, src.right_eye, sizeof(src.right_eye));
    face->blurness = src.blurness;
    std::memcpy(face->mouth, src.mouth, sizeof(src.mouth));
    return 0;
}

FK_RESULT createImageHandle(int32_t width, int32_t height, FK_IMAGE_HANDLE *image)
{
    const int r = result("CreateImageHandle");
    // Width and height are recorded before the scripted result applies. An Image is allocated, and
    // imagesCreated counted, only on success with a positive size.
    record().lastImageWidth = width;
    record().lastImageHeight = height;
    if (r != 0)
        return r;
    if (width <= 0 || height <= 0)
        return FK_INVALID_ARGUMENT;
    Image *img = new Image;
    img->w = width;
    img->h = height;
    *image = img;
    ++record().imagesCreated;
    return 0;
}

FK_RESULT setImageData(FK_IMAGE_HANDLE image, const uint8_t *pixels, int32_t mode)
{
    const int r = result("SetImageData");
    Image *img = static_cast<Image *>(image);
    record().lastImageMode = mode;
    if (r == 0) {
        // Only a successful call attaches the pixel pointer and mode.
        img->pixels = pixels;
        img->mode = mode;
    }
    return r;
}

FK_RESULT destroyImageHandle(FK_IMAGE_HANDLE image)
{
    record().calls << "DestroyImageHandle";
    // Always succeeds. Tests compare imagesDestroyed with imagesCreated to see that every image
    // made is freed.
    delete static_cast<Image *>(image);
    ++record().imagesDestroyed;
    return 0;
}

FK_RESULT computeFaceFeature(FK_API_HANDLE handle, FK_IMAGE_HANDLE, int32_t index, int32_t *length)
{
    const int r = indexed("ComputeFaceFeature", index);
    if (handle != &apiToken)
        return FK_INVALID_HANDLE;
    if (r == 0)
        *length = script().feature.size();
    return r;
}

FK_RESULT readFaceFeature(FK_API_HANDLE, uint8_t *buffer, int32_t length)
{
    const int r = result("ReadFaceFeature");
    if (r == 0)
        std::memcpy(buffer, script().feature.constData(), length);
    return r;
}

FK_RESULT faceCompare(FK_API_HANDLE handle, const uint8_t *, const uint8_t *, int32_t, double *score)
{
    const int r = result("FaceCompare");
    if (handle != &apiToken)
        return FK_INVALID_HANDLE;
    *score = script().score;
    return r;
}

FK_RESULT shutDown()
{
    return result("ShutDown");
}

// Fills the table slots that have no scripted entry. It records no call and returns
// FK_INVALID_ARGUMENT.
FK_RESULT unused()
{
    return FK_INVALID_ARGUMENT;
}

// Positional: the order follows the fields of FK_FACE_API, so each function lands in the slot of
// the entry it answers for.
const FK_FACE_API table = {
    createApiHandle, unused, releaseApiHandle, unused, getVersionText, unused, unused, unused, unused,
    getDetectConfig, setDetectConfig, detect, getFaceInfo, unused, getAttribute, createImageHandle,
    setImageData, destroyImageHandle, computeFaceFeature, readFaceFeature, faceCompare, unused, unused,
    unused, shutDown,
};

int segResult(const QString &name)
{
    std::lock_guard<std::recursive_mutex> lock(recordLock());
    record().calls << name;
    return script().segResults.value(name, 0);
}

bool canUseGpu()
{
    record().calls << "FKSEG_can_use_gpu";
    return script().canUseGpu;
}

int segCreate(FKSEG_HANDLE *handle, const void *model, int size)
{
    std::lock_guard<std::recursive_mutex> lock(recordLock());
    const int r = segResult("FKSEG_create_handle");
    record().segModel = QByteArray(static_cast<const char *>(model), size);
    if (r == 0)
        *handle = &segToken;
    return r;
}

int segReset(FKSEG_HANDLE, int cw, int ch, int bw, int bh, int ox, int oy, int reserved, const uint8_t *bg,
             const FKSEG_OPTIONS *options)
{
    Record &rec = record();
    rec.camW = cw;
    rec.camH = ch;
    rec.bgW = bw;
    rec.bgH = bh;
    rec.offX = ox;
    rec.offY = oy;
    rec.reserved = reserved;
    // The background is copied as bw * bh * 3 bytes, three per pixel.
    rec.background = QByteArray(reinterpret_cast<const char *>(bg), bw * bh * 3);
    rec.options = *options;
    return segResult("FKSEG_reset_handle");
}

int segProcess(FKSEG_HANDLE, const uint8_t *, uint8_t *output, float *mask)
{
    // Record starts this at true, so false shows that a call arrived without a mask buffer.
    record().maskPassed = mask != nullptr;
    const int r = segResult("FKSEG_process_frame");
    // The kit writes the output even when it reports a failure; the adapter must not use it then.
    std::memset(output, script().segFill, size_t(record().bgW) * record().bgH * 3);
    return r;
}

int segRelease(FKSEG_HANDLE)
{
    return segResult("FKSEG_release_handle");
}

int segReleaseModule()
{
    return segResult("FKSEG_release_module");
}

} // namespace

Script &script()
{
    static Script s;
    return s;
}

Record &record()
{
    static Record r;
    return r;
}

void install()
{
    // Both statics are reset before the kits are handed over, so results and records of an earlier
    // test do not carry over.
    script() = Script();
    record() = Record();
    FkitKits kits;
    kits.face = &table;
    kits.segCanUseGpu = canUseGpu;
    kits.segCreateHandle = segCreate;
    kits.segResetHandle = segReset;
    kits.segProcessFrame = segProcess;
    kits.segReleaseHandle = segRelease;
    kits.segReleaseModule = segReleaseModule;
    fkitSetKits(kits);
}

// Zeroes every field, then sets values that pass the default eye and mouth cutoffs: eyes open
// without glasses at 0.99, mouth closed at 0.9999, and blur at 0.05. The rect is given as left,
// top, right, bottom.
FK_FACE face(float confidence, int left, int top, int right, int bottom)
{
    FK_FACE f;
    std::memset(&f, 0, sizeof(f));
    f.rect = FK_RECT{left, top, right, bottom};
    f.confidence = confidence;
    f.left_eye[FK_EYE_NOGLASS_OPEN] = 0.99f;
    f.right_eye[FK_EYE_NOGLASS_OPEN] = 0.99f;
    f.mouth[FK_MOUTH_CLOSE] = 0.9999f;
    f.blurness = 0.05f;
    return f;
}

} // namespace fake
