/*
 * Wraps a face-detection kit and a segmentation kit behind Fkit, reaching every kit function
 * through the swappable table g_kits. load creates the module-wide handles g_api and g_seg,
 * reading both models at once on two threads; reload and unload release them. A photo path is read
 * by PhotoInput into a Mat. kitPixels turns it into packed 8-bit grey or BGR pixels, which go into
 * a kit image handle for Detect. getAttr then reads each detected face and filters it through
 * parseMgFace and the confidence thresholds. getFeature takes a feature from face 0, compFeature
 * scores two features against each other, and seg paints everything but the person in a plain
 * colour. getAttr, getFeature and compFeature pass g_api as load left it; seg checks g_seg itself.
 */
#include "common/FaceKit/Fkit.h"
#include "common/FaceKit/FkitKits.h"

#include "common/Photo/PhotoInput.h"
#include "common/protocol/ErrorCode.h"
#include "common/protocol/LogText.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QSize>

#include <opencv2/imgproc.hpp>

#include <climits>
#include <cstring>
#include <exception>
#include <future>


namespace {

// Set during static initialisation. Every kit call goes through this table, so fkitSetKits can
// redirect all of them at once.
FkitKits g_kits = fkitRealKits();

// Module-wide kit handles, touched only on the face-analysis thread.
FK_API_HANDLE g_api = nullptr;
// Null means no segmentation handle is loaded; seg then returns ErrModelLoad.
FKSEG_HANDLE g_seg = nullptr;

const char *const kFaceModel = "model/facekit/facekit-model.bin";
// load picks the GPU model only when the kit reports a usable GPU and the caller asks for it.
const char *const kSegModelGpu = "model/fkseg/model.gpu";
const char *const kSegModelCpu = "model/fkseg/model.cpu";

// The attribute set asked for on each face in getAttr; parseMgFace reads pose, eye, mouth and
// blurness values out of the record.
constexpr uint32_t kAttrFlags = FK_ATTR_POSE | FK_ATTR_EYE_STATUS | FK_ATTR_MOUTH_STATUS | FK_ATTR_BLURNESS;

// Reads a model file whole; on failure why says what is wrong with it. Read as a photo is: a FIFO
// or a device in a model's place fails the load at once instead of stalling the thread for ever.
bool readModel(const char *path, QByteArray &bytes, QString &why)
{
    // The kits take the size as an int.
    const FW::RegularFile file = FW::readRegularFile(QString::fromLatin1(path), INT_MAX - 1);
    switch (file.status) {
    case FW::RegularFile::Ok:
        bytes = file.bytes;
        return true;
    case FW::RegularFile::NotRegular:
        why = QStringLiteral("not a regular file");
        break;
    case FW::RegularFile::TooLarge:
        why = QStringLiteral("larger than %1 bytes").arg(INT_MAX);
        break;
    // Every status other than Ok, NotRegular and TooLarge is reported through strerror of the
    // stored OS error.
    default:
        why = QString::fromLocal8Bit(std::strerror(file.error));
    }
    return false;
}

void warnModel(const char *path, const QString &why)
{
    qWarning() << errorText(ErrModelLoad) << QString::fromLatin1(path) << why;
}

// The kits' own messages (why a model or the runtime did not load) belong in the log: the console
// starts the worker detached, so its standard error is lost.
void faceKitLog(const char *message)
{
    qWarning() << "facekit:" << QString::fromUtf8(message);
}

void segKitLog(const char *message)
{
    qWarning() << "fkseg:" << QString::fromUtf8(message);
}

// Truncates toward zero: 0.5 rad gives 28.6 and so 28; -0.5 rad gives -28.
int radToDeg(float rad)
{
    return static_cast<int>(static_cast<double>(rad) * 180.0 / 3.141592653589793);
}

QString fixed(float v, int decimals)
{
    return QString::number(static_cast<double>(v), 'f', decimals);
}

// Called for every raw record, whether or not it later passes the thresholds.
void dumpFace(const FK_FACE &face, const cv::Mat &image, int count)
{
    const QRect box(face.rect.left, face.rect.top, face.rect.right - face.rect.left,
                    face.rect.bottom - face.rect.top);
    auto d = qDebug().noquote();
    d << "\n+--------------FaceAttr--------------+"
      << "\n  ImageSize:" << QSize(image.cols, image.rows)
      << "\n  FaceCount:" << count
      << "\n  FaceBox:" << box
      << "\n  Confidence:" << fixed(face.confidence, 4)
      << "\n  Pose:"
      << QString::fromUtf8("P:%1° Y:%2° R:%3°")
             .arg(radToDeg(face.pitch))
             .arg(radToDeg(face.yaw))
             .arg(radToDeg(face.roll));
    static const char *const labels[5] = {"\n    NoGlass_EyeOpen:", "\n    NoGlass_EyeClose:",
                                          "\n    Glass_EyeOpen:", "\n    Glass_EyeClose:",
                                          "\n    DarkGlass:"};
    d << "\n  Left Eye Status:";
    for (int i = 0; i < 5; ++i)
        d << labels[i] << fixed(face.left_eye[i], 4);
    d << "\n  Right Eye Status:";
    for (int i = 0; i < 5; ++i)
        d << labels[i] << fixed(face.right_eye[i], 4);
    d << "\n  Age:" << fixed(face.age, 2)
      << "\n  Gender:" << QString("M:%1 W:%2").arg(fixed(face.gender_m, 4), fixed(face.gender_w, 4))
      << "\n  Blurness:" << fixed(face.blurness, 4)
      << "\n  Minority:" << fixed(face.minority, 4)
      << "\n  Mouth Status："
      << "\n    Open:" << fixed(face.mouth[FK_MOUTH_OPEN], 4)
      << "\n    Close:" << fixed(face.mouth[FK_MOUTH_CLOSE], 4)
      << "\n    Mask:" << fixed(face.mouth[FK_MOUTH_MASK], 4)
      << "\n    Other:" << fixed(face.mouth[FK_MOUTH_OTHER], 4)
      << "\n+------------------------------------+";
}

} // namespace

// Each threshold is lowered by 0.00005 so that a value equal to the configured one within float
// rounding still passes. For example, human 0.9997 becomes 0.99965, so a confidence of 0.99966 is
// accepted. Only the confidence can reject a face, and a rejected face returns before attr is
// written.
bool parseMgFace(const FK_FACE &face, const Fkit::StFaceConfig &config, Fkit::StFaceAttr &attr)
{
    const float th = config.human - 0.00005f;
    const float te = config.eye - 0.00005f;
    const float tm = config.mouth - 0.00005f;
    if (th > face.confidence) {
        qDebug() << "confidence" << face.confidence << "<" << static_cast<float>(th + 0.00005f);
        return false;
    }
    attr.rect = QRect(face.rect.left, face.rect.top, face.rect.right - face.rect.left,
                      face.rect.bottom - face.rect.top);
    attr.pitch = radToDeg(face.pitch);
    attr.yaw = radToDeg(face.yaw);
    attr.roll = radToDeg(face.roll);
    // Truncated after scaling: a blurness of 0.25 gives 75, and a blurness of 0 gives 100.
    attr.sharpness = static_cast<int>(100.0f - 100.0f * face.blurness);
    const float *L = face.left_eye;
    const float *R = face.right_eye;
    // Going by the label order in dumpFace, indices 0 and 2 are "eye open" without and with
    // glasses. Their sum therefore counts the eye as open either way, and both eyes must pass.
    attr.eyeOpen = (L[0] + L[2] >= te) && (R[0] + R[2] >= te);
    // Indices 2 and 3 are the two with-glasses states, and either eye is enough.
    attr.glass = (L[2] + L[3] >= te) || (R[2] + R[3] >= te);
    attr.darkGlass = (L[4] + L[5] >= te) || (R[4] + R[5] >= te);
    // The mouth values are tested one by one, so mouthOpen and mask can both be true.
    attr.mouthOpen = face.mouth[FK_MOUTH_OPEN] >= tm;
    attr.mask = face.mouth[FK_MOUTH_MASK] >= tm;
    return true;
}

namespace {

// Pixels the kit may read through an image handle: 8-bit, rows contiguous, the given channel count.
// Grey and 4-channel photos are converted, views are copied.
int kitPixels(const cv::Mat &image, int channels, cv::Mat &out)
{
    // OpenCV and standard exceptions are turned into ErrInvalidImage, so none of them leaves the
    // adapter.
    try {
        if (image.empty() || image.depth() != CV_8U) {
            qWarning() << "cv::cvtColor failed:" << errorText(ErrInvalidImage) << "not an 8-bit image";
            return ErrInvalidImage;
        }
        // Both tables are indexed by the source channel count, and -1 means no conversion exists.
        // Grey comes from 3 or 4 channels, BGR from 1 or 4. A 2-channel image, or any count above
        // 4 (checked before indexing), is rejected.
        static const int toGrey[5] = {-1, -1, -1, cv::COLOR_BGR2GRAY, cv::COLOR_BGRA2GRAY};
        static const int toBgr[5] = {-1, cv::COLOR_GRAY2BGR, -1, -1, cv::COLOR_BGRA2BGR};
        const int cn = image.channels();
        const int code = cn > 4 ? -1 : (channels == 1 ? toGrey[cn] : toBgr[cn]);
        // With matching channels, a continuous Mat is shared with no copy. A view with padded rows
        // is cloned so the kit gets packed rows.
        if (cn == channels)
            out = image.isContinuous() ? image : image.clone();
        else if (code >= 0)
            cv::cvtColor(image, out, code);
        else {
            qWarning() << "cv::cvtColor failed:" << errorText(ErrInvalidImage) << "channels" << cn;
            return ErrInvalidImage;
        }
    } catch (const cv::Exception &e) {
        qWarning() << "cv::cvtColor failed:" << errorText(ErrInvalidImage) << e.what();
        return ErrInvalidImage;
    } catch (const std::exception &e) {
        qWarning() << "cv::cvtColor failed:" << errorText(ErrInvalidImage) << e.what();
        return ErrInvalidImage;
    }
    return ErrOk;
}

// Releases an image handle when the call that made it ends.
struct ImageHandle
{
    // CreateImageHandle writes this field; it stays null when creation fails, so the destructor
    // then does nothing.
    FK_IMAGE_HANDLE handle = nullptr;
    ~ImageHandle()
    {
        // The destructor runs on every goto exit of getAttr and getFeature, because img goes out
        // of scope when those functions return.
        if (handle && g_kits.face->DestroyImageHandle) {
            const int code = mapFaceKitCode(g_kits.face->DestroyImageHandle(handle));
            if (code != ErrOk)
                qWarning() << "fk_face.DestroyImageHandle" << "failed" << errorText(code);
        }
    }
};

} // namespace

FkitKits fkitRealKits()
{
    FkitKits kits;
    kits.face = &fk_face;
    kits.segCanUseGpu = &FKSEG_can_use_gpu;
    kits.segCreateHandle = &FKSEG_create_handle;
    kits.segResetHandle = &FKSEG_reset_handle;
    kits.segProcessFrame = &FKSEG_process_frame;
    kits.segReleaseHandle = &FKSEG_release_handle;
    kits.segReleaseModule = &FKSEG_release_module;
    kits.faceSetLog = &FK_SetLogCallback;
    kits.segSetLog = &FKSEG_set_log_callback;
    return kits;
}

FkitKits fkitSetKits(const FkitKits &kits)
{
    // The old handles are dropped without a release call, so the next load creates new ones
    // through the new table. The returned set lets a test restore the previous kits.
    const FkitKits old = g_kits;
    g_kits = kits;
    // Handles belong to the kits that made them.
    g_api = nullptr;
    g_seg = nullptr;
    return old;
}

// Both FK_INVALID_HANDLE and FK_MODEL_ERROR become ErrModelLoad; any code not listed becomes
// ErrUnknown.
int mapFaceKitCode(int result)
{
    switch (result) {
    case FK_OK: return ErrOk;
    case FK_INVALID_ARGUMENT: return ErrInvalidArgument;
    case FK_INVALID_HANDLE: return ErrModelLoad;
    case FK_INDEX_OUT_OF_RANGE: return ErrIndexOutOfRange;
    case FK_MODEL_ERROR: return ErrModelLoad;
    case FK_GL_ERROR: return ErrOpenGL;
    default: return ErrUnknown;
    }
}

// Only success and an invalid argument are told apart.
int mapFkSegCode(int result)
{
    switch (result) {
    case FKSEG_OK: return ErrOk;
    case FKSEG_INVALID_ARGUMENT: return ErrInvalidArgument;
    default: return ErrUnknown;
    }
}

Fkit::Fkit(QObject *parent) : QObject(parent) {}

Fkit::~Fkit() = default;

namespace {

// The segmentation kit's handle, made on a thread of its own while the face kit loads.
struct SegLoad
{
    // When read is false, segCreateHandle was never called and result keeps FKSEG_OK, so load must
    // test read first.
    bool read = false;
    QString why; // what is wrong with the model file when it was not read
    int result = FKSEG_OK;
    FKSEG_HANDLE handle = nullptr;
};

// Runs on the std::async thread. It touches only g_kits and its own locals, never g_api or g_seg.
SegLoad createSeg(const char *path)
{
    SegLoad s;
    QByteArray bytes;
    s.read = readModel(path, bytes, s.why);
    if (s.read)
        s.result = g_kits.segCreateHandle(&s.handle, bytes.constData(), bytes.size());
    return s;
}

bool loadFace()
{
    // Expects g_kits.face to be set, as fkitRealKits does.
    const FK_FACE_API &fk = *g_kits.face;
    QByteArray bytes;
    QString why;
    if (!readModel(kFaceModel, bytes, why)) {
        warnModel(kFaceModel, why);
        return false;
    }
    int code = mapFaceKitCode(fk.CreateApiHandle(bytes.constData(), bytes.size(), &g_api));
    // Frees the model bytes while the remaining setup calls run.
    bytes = QByteArray(); // the kit keeps its own copy
    if (code != ErrOk) {
        qWarning() << "CreateApiHandle" << "failed" << errorText(code);
        return false;
    }
    // Zeroed first, so fields the kit does not fill hold zero when the config is written back.
    FK_DETECT_CONFIG config;
    std::memset(&config, 0, sizeof(config));
    code = mapFaceKitCode(fk.GetDetectConfig(g_api, &config));
    if (code != ErrOk) {
        qWarning() << "GetDetectConfig" << "failed" << errorText(code);
        return false;
    }
    // Only the mode value is changed; every other value the kit reported is written back as it
    // was.
    config.values[FK_DETECT_MODE_INDEX] = 0;
    code = mapFaceKitCode(fk.SetDetectConfig(g_api, &config));
    if (code != ErrOk) {
        qWarning() << "SetDetectConfig" << "failed" << errorText(code);
        return false;
    }
    // GetVersionText may be absent; in that case an empty version is logged.
    const char *version = fk.GetVersionText ? fk.GetVersionText() : nullptr;
    qInfo() << "FkitFace loaded, version" << QString::fromUtf8(version ? version : "");
    return true;
}

} // namespace

// The log callbacks are installed before either model loads, so kit messages from the load are
// captured.
bool Fkit::load(bool useGpu)
{
    if (g_kits.faceSetLog)
        g_kits.faceSetLog(faceKitLog);
    if (g_kits.segSetLog)
        g_kits.segSetLog(segKitLog);
    const bool gpu = g_kits.segCanUseGpu() && useGpu;
    const char *segPath = gpu ? kSegModelGpu : kSegModelCpu;
    // Setting up the segmentation network takes the longest, so it runs beside the face kit's
    // load and the worker answers seconds sooner. Its log lines still follow the face kit's.
    std::future<SegLoad> pending = std::async(std::launch::async, createSeg, segPath);
    const bool face = loadFace();
    // Waits for the segmentation thread before any return, so a handle it made is either released
    // or stored in g_seg.
    SegLoad seg = pending.get();
    if (!face) {
        // As before, a failed face kit leaves the segmentation kit unloaded.
        if (seg.handle)
            g_kits.segReleaseHandle(seg.handle);
        return false;
    }
    qDebug() << "seg model:" << QString::fromLatin1(segPath);
    // Reached only with the face kit loaded. On this failure load returns false, g_seg stays null,
    // and seg reports ErrModelLoad.
    if (!seg.read) {
        warnModel(segPath, seg.why);
        return false;
    }
    const int code = mapFkSegCode(seg.result);
    if (code != ErrOk) {
        qWarning() << "FKSEG_create_handle" << "failed" << errorText(code);
        if (seg.handle)
            g_kits.segReleaseHandle(seg.handle);
        return false;
    }
    g_seg = seg.handle;
    qInfo() << "FkitSeg loaded, version" << 211224;
    return true;
}

// Releases both handles but calls neither ShutDown nor segReleaseModule, unlike unload, then runs
// the full load again.
bool Fkit::reload(bool useGpu)
{
    qInfo() << "Fkit Reload";
    if (g_api) {
        const int code = mapFaceKitCode(g_kits.face->ReleaseApiHandle(g_api));
        if (code != ErrOk)
            qWarning() << "ReleaseApiHandle" << "failed" << errorText(code);
        qInfo() << "FkitFace unloaded";
        g_api = nullptr;
    }
    if (g_seg) {
        const int code = mapFkSegCode(g_kits.segReleaseHandle(g_seg));
        if (code != ErrOk)
            qWarning() << "FKSEG_release_handle" << "failed" << errorText(code);
        qInfo() << "FkitSeg unloaded";
        g_seg = nullptr;
    }
    return load(useGpu);
}

// ShutDown is called only after ReleaseApiHandle succeeds, and segReleaseModule only after
// segReleaseHandle succeeds.
void Fkit::unload()
{
    const FK_FACE_API &fk = *g_kits.face;
    if (g_api) {
        int code = mapFaceKitCode(fk.ReleaseApiHandle(g_api));
        if (code != ErrOk) {
            qWarning() << "ReleaseApiHandle" << "failed" << errorText(code);
        } else {
            code = mapFaceKitCode(fk.ShutDown());
            if (code != ErrOk)
                qWarning() << "ShutDown" << "failed" << errorText(code);
            else
                qInfo() << "FkitFace unloaded";
        }
    }
    if (!g_seg)
        return;
    int code = mapFkSegCode(g_kits.segReleaseHandle(g_seg));
    if (code != ErrOk) {
        qWarning() << "FKSEG_release_handle" << "failed" << errorText(code);
        return;
    }
    code = mapFkSegCode(g_kits.segReleaseModule());
    if (code != ErrOk)
        qWarning() << "FKSEG_release_module" << "failed" << errorText(code);
    else
        qInfo() << "FkitSeg unloaded";
}

// The handle is sized from image. The grey copy has the same size, because cvtColor keeps the
// dimensions.
int Fkit::getAttr(const QString &key, const cv::Mat &image, const StFaceConfig &config,
                  QList<StFaceAttr> &faces)
{
    const FK_FACE_API &fk = *g_kits.face;
    QElapsedTimer timer;
    timer.start();
    qDebug() << "get attr" << key;
    int code = ErrOk;
    ImageHandle img;
    cv::Mat grey;
    int count = 0;
    code = mapFaceKitCode(fk.CreateImageHandle(image.cols, image.rows, &img.handle));
    if (code != ErrOk) {
        qWarning() << "fk_face.CreateImageHandle" << "failed" << errorText(code);
        goto finish;
    }
    code = kitPixels(image, 1, grey);
    if (code != ErrOk)
        goto finish;
    code = mapFaceKitCode(fk.SetImageData(img.handle, grey.data, FK_IMAGE_GRAY));
    if (code != ErrOk) {
        qWarning() << "fk_face.SetImageData" << "failed" << errorText(code);
        goto finish;
    }
    code = mapFaceKitCode(fk.Detect(g_api, img.handle, &count));
    if (code != ErrOk) {
        qWarning() << "fk_face.Detect" << "failed" << errorText(code);
        goto finish;
    }
    // A detection with zero faces ends with ErrNoFace.
    if (count <= 0) {
        code = ErrNoFace;
        goto finish;
    }
    // Stops at the first kit error and keeps the faces already appended. For example, if face 1
    // fails after face 0 was accepted, the kit's error code is returned with one face in the list.
    for (int i = 0; i < count; ++i) {
        FK_FACE face;
        std::memset(&face, 0, sizeof(face));
        code = mapFaceKitCode(fk.GetAttribute(g_api, img.handle, i, kAttrFlags, &face));
        if (code != ErrOk) {
            qWarning() << "fk_face.GetAttribute" << "failed" << errorText(code);
            break;
        }
        code = mapFaceKitCode(fk.GetFaceInfo(g_api, i, &face));
        if (code != ErrOk) {
            qWarning() << "fk_face.GetFaceInfo" << "failed" << errorText(code);
            break;
        }
        dumpFace(face, image, count);
        StFaceAttr attr;
        if (parseMgFace(face, config, attr))
            faces.append(attr);
    }
    // Also reached when every detected face fell below the confidence threshold; this replaces any
    // error code from the loop.
    if (faces.isEmpty())
        code = ErrNoFace;

finish:
    qDebug() << "get attr finish" << key << "elasped:" << timer.elapsed();
    return code;
}

int Fkit::getAttr(const QString &key, const QString &path, const StFaceConfig &config,
                  QList<StFaceAttr> &faces)
{
    cv::Mat image;
    // Any read failure is reported as ErrInvalidImage, and faces is left untouched.
    if (FW::PhotoInput(path).read(image) != ErrOk) {
        qWarning() << "cv::imread" << logText(path) << "failed" << errorText(ErrInvalidImage);
        return ErrInvalidImage;
    }
    return getAttr(key, image, config, faces);
}

int Fkit::getFeature(const QString &key, const cv::Mat &image, QByteArray &feature)
{
    const FK_FACE_API &fk = *g_kits.face;
    QElapsedTimer timer;
    timer.start();
    qDebug() << "get feature" << key;
    QByteArray buffer;
    ImageHandle img;
    cv::Mat bgr;
    int count = 0;
    int length = 0;
    // Converts to packed BGR first, and the handle is sized from that copy.
    int code = kitPixels(image, 3, bgr);
    if (code != ErrOk)
        goto done;
    code = mapFaceKitCode(fk.CreateImageHandle(bgr.cols, bgr.rows, &img.handle));
    if (code != ErrOk) {
        qWarning() << "fk_face.CreateImageHandle" << "failed" << errorText(code);
        goto done;
    }
    code = mapFaceKitCode(fk.SetImageData(img.handle, bgr.data, FK_IMAGE_BGR));
    if (code != ErrOk) {
        qWarning() << "fk_face.SetImageData" << "failed" << errorText(code);
        goto done;
    }
    code = mapFaceKitCode(fk.Detect(g_api, img.handle, &count));
    if (code != ErrOk) {
        qWarning() << "fk_face.Detect" << "failed" << errorText(code);
        goto done;
    }
    // Only face 0 gets a feature. Success is judged by the length the kit writes back; if length
    // stays 0, the function ends with ErrNoFace.
    if (count > 0)
        fk.ComputeFaceFeature(g_api, img.handle, 0, &length);
    if (length > 0) {
        buffer.resize(length);
        code = mapFaceKitCode(fk.ReadFaceFeature(g_api, reinterpret_cast<uint8_t *>(buffer.data()), length));
        if (code != ErrOk) {
            qWarning() << "fk_face.ReadFaceFeature" << "failed" << errorText(code);
            // Cleared so that feature comes back empty when the read fails.
            buffer.clear();
        }
    } else {
        code = ErrNoFace;
        qWarning() << "getFeature" << "failed" << errorText(ErrNoFace);
    }
done:
    // feature is always overwritten, and it is empty on every path that fails before a successful
    // read.
    feature = buffer;
    qDebug() << "get feature finish" << key << "elasped:" << timer.elapsed();
    return code;
}

int Fkit::getFeature(const QString &key, const QString &path, QByteArray &feature)
{
    cv::Mat image;
    if (FW::PhotoInput(path).read(image) != ErrOk) {
        qWarning() << "cv::imread" << logText(path) << "failed" << errorText(ErrInvalidImage);
        return ErrInvalidImage;
    }
    return getFeature(key, image, feature);
}

// Both features must be non-empty and the same size; otherwise score is left unchanged. After a
// kit call, score takes the kit's value even when the call failed.
int Fkit::compFeature(const QString &key, const QByteArray &f1, const QByteArray &f2, double &score)
{
    QElapsedTimer timer;
    timer.start();
    qDebug() << "compare" << key;
    int code = 0;
    if (f1.isEmpty() || f2.isEmpty() || f1.size() != f2.size()) {
        code = ErrInvalidFeature;
        qWarning() << "ft1.size is" << f1.size() << "and ft2.size is" << f2.size();
    } else {
        double local = 0.0;
        code = mapFaceKitCode(g_kits.face->FaceCompare(g_api, reinterpret_cast<const uint8_t *>(f1.constData()),
                                                       reinterpret_cast<const uint8_t *>(f2.constData()),
                                                       f1.size(), &local));
        score = local;
        if (code != ErrOk)
            qWarning() << "fk_face.FaceCompare" << "failed" << errorText(code);
    }
    qDebug() << "compare finish" << key << score << "elapsed:" << timer.elapsed();
    return code;
}

int Fkit::seg(const QString &key, const cv::Mat &src, cv::Mat &dst, const StSegConfig &config, cv::Mat *mask)
{
    QElapsedTimer timer;
    timer.start();
    qDebug() << "seg" << key;
    int code = 0;
    cv::Mat frame;
    cv::Mat background;
    cv::Mat output;
    cv::Mat alpha;
    FKSEG_OPTIONS options;
    // Returns before touching dst or mask when no segmentation handle is loaded.
    if (!g_seg) {
        code = ErrModelLoad;
        qWarning() << "seg" << "failed" << errorText(ErrModelLoad);
        goto finish;
    }
    code = kitPixels(src, 3, frame);
    if (code != ErrOk)
        goto finish;
    // Allocation can throw, and cv::Exception derives from std::exception. The Scalar is built in
    // blue, green, red order to match the CV_8UC3 channel layout.
    try {
        background = cv::Mat(frame.rows, frame.cols, CV_8UC3,
                             cv::Scalar(config.color.blue(), config.color.green(), config.color.red()));
        output = cv::Mat(frame.rows, frame.cols, CV_8UC3);
        if (mask)
            alpha = cv::Mat(frame.rows, frame.cols, CV_32FC1);
    } catch (const std::exception &e) {
        code = ErrImageNotProduced;
        qWarning() << "seg" << "failed" << errorText(code) << e.what();
        goto finish;
    }
    // The options are zeroed as a whole, then each named field is set; frames_in_flight is 1.
    std::memset(&options, 0, sizeof(options));
    options.flag = 0;
    options.frames_in_flight = 1;
    options.param_int = 0;
    options.param_float = 0.0f;
    options.flag2 = 0;
    // The handle is reset on every call with this frame's size, so frames of different sizes can
    // follow one another. The background is the same size as the frame, with zero offsets.
    code = mapFkSegCode(g_kits.segResetHandle(g_seg, frame.cols, frame.rows, background.cols, background.rows,
                                              0, 0, 0, background.data, &options));
    if (code != ErrOk) {
        qWarning() << "FKSEG_reset_handle failed:" << errorText(code);
        qDebug().nospace().noquote() << "FKSEG_reset_handle args:"
                           << "\n  camera_width:" << frame.cols
                           << "\n  camera_height:" << frame.rows
                           << "\n  background_width:" << background.cols
                           << "\n  background_height:" << background.rows
                           << "\n  background_color:" << config.color.name()
                           << "\n  camera_offset_x:" << 0
                           << "\n  camera_offset_y:" << 0;
        goto finish;
    }
    // A newly constructed CV_32FC1 Mat is continuous, so the kit gets one packed float per pixel.
    // A null pointer is passed when no mask was requested.
    code = mapFkSegCode(g_kits.segProcessFrame(g_seg, frame.data, output.data,
                                               mask ? alpha.ptr<float>() : nullptr));
    if (code != ErrOk) {
        qWarning() << "FKSEG_process_frame" << "failed" << errorText(code);
    } else {
        // Assigned only on success. output is a separate buffer, so dst may be src itself.
        dst = output;
        if (mask)
            *mask = alpha;
    }

finish:
    qDebug() << "seg finish" << key << "elapsed:" << timer.elapsed();
    return code;
}
