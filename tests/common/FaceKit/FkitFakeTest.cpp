// The adapter against a scripted kit: mapped codes, log lines, thresholds, handles.

#include "FakeKit.h"

#include "common/FaceKit/Fkit.h"
#include "common/protocol/ErrorCode.h"

#include "LogCapture.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

#include <sys/stat.h>

namespace {

// Formats a code's error text in the quoted form a QString takes in QDebug output, which is how
// codes appear in the adapter's warnings below.
QString quoted(int code)
{
    return QStringLiteral("\"%1\"").arg(errorText(code));
}

class FkitFake : public ::testing::Test
{
protected:
    // The models are loaded from paths relative to the working folder, so each test runs inside
    // its own temporary folder. That folder holds three small model files, and the record shows
    // which file's bytes reached each kit.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        previous = QDir::currentPath();
        QDir::setCurrent(dir.path());
        writeModel("model/facekit/facekit-model.bin", "face-model");
        writeModel("model/fkseg/model.cpu", "seg-cpu");
        writeModel("model/fkseg/model.gpu", "seg-gpu");
        fake::install();
        log.clear();
    }

    void TearDown() override
    {
        // Restores the working folder saved in SetUp.
        QDir::setCurrent(previous);
    }

    static void writeModel(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        // A FIFO or a folder a test left there would block or fail the write.
        QDir(path).removeRecursively();
        QFile::remove(path);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

    // Loads with the CPU segmentation model, then clears record and log, so a test sees only the
    // calls and lines of its own request.
    void loadReady()
    {
        ASSERT_TRUE(Fkit::load(false)) << log.dump();
        fake::record() = fake::Record();
        log.clear();
    }

    // Random 8-bit content, cols wide and rows high; the default is 64 by 48 with three channels.
    cv::Mat photo(int cols = 64, int rows = 48, int type = CV_8UC3)
    {
        cv::Mat m(rows, cols, type);
        cv::randu(m, 0, 255);
        return m;
    }

    QTemporaryDir dir;
    QString previous;
    LogCapture log;
};

// ---- result maps ----

TEST(FkitMaps, KitResultsMapToSystemCodes)
{
    // Columns are the kit result, its face-kit mapping and its segmentation mapping. 0 stays 0,
    // and the same result can map differently: 2 gives 130 for the face kit and 133 for
    // segmentation. Results outside a map give -1.
    const struct { int kit, face, seg; } rows[] = {
        {0, 0, 0}, {1, 133, -1}, {2, 130, 133}, {3, 136, -1}, {104, 130, -1}, {201, 138, -1}, {7, -1, -1}, {-5, -1, -1},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(mapFaceKitCode(r.kit), r.face) << r.kit;
        EXPECT_EQ(mapFkSegCode(r.kit), r.seg) << r.kit;
    }
}

// ---- load / reload / unload ----

TEST_F(FkitFake, LoadReadsBothModelsAndSetsPlainDetection)
{
    ASSERT_TRUE(Fkit::load(false));
    const fake::Record &rec = fake::record();
    EXPECT_EQ(rec.faceModel, QByteArray("face-model"));
    EXPECT_EQ(rec.segModel, QByteArray("seg-cpu"));
    // Load writes back the config it read with the fourth value cleared: the script offers 1 there
    // and the kit receives 0.
    const int expected[9] = {11, 12, 13, 0, 15, 16, 17, 18, 19};
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(rec.setConfig.values[i], expected[i]) << i;
    EXPECT_TRUE(log.has(QtInfoMsg, "FkitFace loaded, version \"fake 1.0\"")) << log.dump();
    EXPECT_TRUE(log.has(QtDebugMsg, "seg model: \"model/fkseg/model.cpu\""));
    EXPECT_TRUE(log.has(QtInfoMsg, "FkitSeg loaded, version 211224"));
    EXPECT_TRUE(rec.calls.contains("FKSEG_can_use_gpu"));
}

TEST_F(FkitFake, GpuModelOnlyWhenAskedAndAvailable)
{
    // The GPU model is loaded only when the caller asks and the kit also reports a usable GPU; the
    // other two combinations load the CPU model.
    const struct { bool ask, canUse; const char *model; } rows[] = {
        {true, false, "seg-cpu"}, {false, true, "seg-cpu"}, {true, true, "seg-gpu"},
    };
    for (const auto &r : rows) {
        fake::install();
        fake::script().canUseGpu = r.canUse;
        ASSERT_TRUE(Fkit::load(r.ask));
        EXPECT_EQ(fake::record().segModel, QByteArray(r.model));
        // can_use_gpu is always asked
        EXPECT_TRUE(fake::record().calls.contains("FKSEG_can_use_gpu"));
    }
}

// The warning of a model file the load cannot read: which file and what is wrong with it.
QString missingModel(const QString &path, const QString &why)
{
    // Gives the quoted 130 text, then the path and the reason, each quoted.
    return QStringLiteral("%1 \"%2\" \"%3\"").arg(quoted(130), path, why);
}

void fifo(const QString &path)
{
    QFile::remove(path);
    // Replaces any file at path with a FIFO readable and writable by the owner only.
    ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
}

void folder(const QString &path)
{
    QFile::remove(path);
    ASSERT_TRUE(QDir().mkpath(path));
}

TEST_F(FkitFake, LoadFailuresStopAtTheirStep)
{
    struct Row {
        const char *name;
        std::function<void()> arrange;
        QString warning;
        bool faceLoaded;
    };
    // Rows follow load order: face model file, API handle, reading and then writing the detect
    // config, then the segmentation model and handle. faceLoaded marks the rows whose failure
    // comes after the API handle exists.
    const Row rows[] = {
        {"no face model", [] { QFile::remove("model/facekit/facekit-model.bin"); },
         missingModel("model/facekit/facekit-model.bin", "No such file or directory"), false},
        {"face model is a FIFO", [] { fifo("model/facekit/facekit-model.bin"); },
         missingModel("model/facekit/facekit-model.bin", "not a regular file"), false},
        {"face model is a folder", [] { folder("model/facekit/facekit-model.bin"); },
         missingModel("model/facekit/facekit-model.bin", "not a regular file"), false},
        {"bad model bytes", [] { fake::script().results["CreateApiHandle"] = 104; },
         "CreateApiHandle failed " + quoted(130), false},
        {"get config", [] { fake::script().results["GetDetectConfig"] = 1; },
         "GetDetectConfig failed " + quoted(133), true},
        {"set config", [] { fake::script().results["SetDetectConfig"] = 201; },
         "SetDetectConfig failed " + quoted(138), true},
        {"no seg model", [] { QFile::remove("model/fkseg/model.cpu"); },
         missingModel("model/fkseg/model.cpu", "No such file or directory"), true},
        {"seg model is a FIFO", [] { fifo("model/fkseg/model.cpu"); },
         missingModel("model/fkseg/model.cpu", "not a regular file"), true},
        {"seg rejects model", [] { fake::script().segResults["FKSEG_create_handle"] = 2; },
         "FKSEG_create_handle failed " + quoted(133), true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row rewrites both model files and reinstalls the fake, so a FIFO, folder or
        // scripted result left by the previous row is gone.
        writeModel("model/facekit/facekit-model.bin", "face-model");
        writeModel("model/fkseg/model.cpu", "seg-cpu");
        fake::install();
        log.clear();
        r.arrange();
        EXPECT_FALSE(Fkit::load(false));
        EXPECT_TRUE(log.has(QtWarningMsg, r.warning)) << log.dump();
        // A handle made before the failure stays: a request then reaches the kit with it.
        fake::record() = fake::Record();
        QList<Fkit::StFaceAttr> faces;
        const int code = Fkit().getAttr("k", photo(), Fkit::StFaceConfig(), faces);
        // With the face handle in place and no scripted faces, the request reaches detection and
        // reports 107; without the handle it reports 130.
        EXPECT_EQ(code, r.faceLoaded ? 107 : 130);
    }
}

TEST_F(FkitFake, ReloadAfterFailedStartReleasesNothing)
{
    QFile::remove("model/facekit/facekit-model.bin");
    EXPECT_FALSE(Fkit::load(false));
    writeModel("model/facekit/facekit-model.bin", "face-model");
    fake::record() = fake::Record();
    log.clear();
    // After a failed start there is no handle to release, so reload goes straight to loading: no
    // release call and no "unloaded" line.
    EXPECT_TRUE(Fkit::reload(false));
    // The first line reload logs is its own announcement, ahead of anything from loading.
    EXPECT_EQ(log.lines.first(), QString("Fkit Reload"));
    EXPECT_FALSE(fake::record().calls.contains("ReleaseApiHandle"));
    EXPECT_FALSE(fake::record().calls.contains("FKSEG_release_handle"));
    EXPECT_FALSE(log.contains(QtInfoMsg, "unloaded"));
    EXPECT_TRUE(log.has(QtInfoMsg, "FkitSeg loaded, version 211224"));
}

TEST_F(FkitFake, ReloadReleasesBothThenLoads)
{
    loadReady();
    // A release failure is logged but does not stop reload, and both kits are loaded again.
    fake::script().results["ReleaseApiHandle"] = 3;
    EXPECT_TRUE(Fkit::reload(false));
    const QStringList &calls = fake::record().calls;
    // Face handle first, then the segmentation handle, and both before the new API handle is
    // created.
    EXPECT_LT(calls.indexOf("ReleaseApiHandle"), calls.indexOf("FKSEG_release_handle"));
    EXPECT_LT(calls.indexOf("FKSEG_release_handle"), calls.indexOf("CreateApiHandle"));
    // Reload releases only the handles; ShutDown and the segmentation module release are called by
    // unload.
    EXPECT_FALSE(calls.contains("ShutDown"));
    EXPECT_FALSE(calls.contains("FKSEG_release_module"));
    EXPECT_TRUE(log.has(QtWarningMsg, "ReleaseApiHandle failed " + quoted(136)));
    // Unlike unload, which drops this line when ReleaseApiHandle fails, reload still reports
    // FkitFace unloaded after the failing release.
    EXPECT_TRUE(log.has(QtInfoMsg, "FkitFace unloaded"));
    EXPECT_TRUE(log.has(QtInfoMsg, "FkitSeg unloaded"));
}

TEST_F(FkitFake, UnloadPaths)
{
    struct Row {
        const char *name;
        QMap<QString, int> face, seg;
        QStringList called, notCalled, infos, warnings;
    };
    // Each kit is released as a chain: ReleaseApiHandle then ShutDown for faces, handle then
    // module for segmentation. A failing step skips the rest of its chain and that kit's
    // "unloaded" line, yet the other kit is still released.
    const Row rows[] = {
        {"clean", {}, {}, {"ReleaseApiHandle", "ShutDown", "FKSEG_release_handle", "FKSEG_release_module"}, {},
         {"FkitFace unloaded", "FkitSeg unloaded"}, {}},
        {"release api fails", {{"ReleaseApiHandle", 1}}, {},
         {"ReleaseApiHandle", "FKSEG_release_handle", "FKSEG_release_module"}, {"ShutDown"}, {"FkitSeg unloaded"},
         {"ReleaseApiHandle failed " + quoted(133)}},
        {"shutdown fails", {{"ShutDown", 2}}, {}, {"ShutDown", "FKSEG_release_module"}, {}, {"FkitSeg unloaded"},
         {"ShutDown failed " + quoted(130)}},
        {"seg release fails", {}, {{"FKSEG_release_handle", 2}}, {"FKSEG_release_handle"}, {"FKSEG_release_module"},
         {"FkitFace unloaded"}, {"FKSEG_release_handle failed " + quoted(133)}},
        {"module release fails", {}, {{"FKSEG_release_module", 1}}, {"FKSEG_release_module"}, {},
         {"FkitFace unloaded"}, {"FKSEG_release_module failed " + quoted(-1)}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fake::install();
        loadReady();
        fake::script().results = r.face;
        fake::script().segResults = r.seg;
        // A module release result of 1 has no segmentation mapping, which is why that row's
        // warning carries the -1 text.
        Fkit::unload();
        for (const QString &c : r.called)
            EXPECT_TRUE(fake::record().calls.contains(c)) << c.toStdString();
        for (const QString &c : r.notCalled)
            EXPECT_FALSE(fake::record().calls.contains(c)) << c.toStdString();
        for (const QString &i : r.infos)
            EXPECT_TRUE(log.has(QtInfoMsg, i)) << i.toStdString() << "\n" << log.dump();
        for (const QString &w : r.warnings)
            EXPECT_TRUE(log.has(QtWarningMsg, w)) << w.toStdString() << "\n" << log.dump();
        // Unload logs nothing beyond these: the line count equals the expected infos plus
        // warnings.
        EXPECT_EQ(log.lines.size(), r.infos.size() + r.warnings.size()) << log.dump();
    }
}

// ---- getAttr ----

TEST_F(FkitFake, FaceValuesAndThresholdBoundaries)
{
    loadReady();
    const Fkit::StFaceConfig cfg; // 0.9997, 0.8, 0.999
    // The effective cutoffs lie 0.00005 below each configured value and are inclusive. With human
    // at 0.9997, th itself passes and the next float below it fails.
    const float th = cfg.human - 0.00005f;
    const float te = cfg.eye - 0.00005f;
    const float tm = cfg.mouth - 0.00005f;

    struct Row {
        const char *name;
        std::function<void(FK_FACE &)> set;
        std::function<void(const Fkit::StFaceAttr &)> check;
    };
    // The box turns corners into width and height: 105 - 5 = 100 and 157 - 7 = 150. Pose goes from
    // radians to whole degrees, truncated toward zero: -0.3 is -17.19 and gives -17, and -0.01 is
    // -0.57 and gives 0. Sharpness is (1 - blurness) * 100, truncated: 0.123 gives 87.7 and so 87,
    // and 0 gives 100.
    const Row rows[] = {
        {"rect", [](FK_FACE &f) { f.rect = FK_RECT{5, 7, 105, 157}; },
         [](const Fkit::StFaceAttr &a) { EXPECT_EQ(a.rect, QRect(5, 7, 100, 150)); }},
        {"pose truncates toward zero", [](FK_FACE &f) { f.pitch = -0.3f; f.yaw = 0.3f; f.roll = -0.01f; },
         [](const Fkit::StFaceAttr &a) { EXPECT_EQ(a.pitch, -17); EXPECT_EQ(a.yaw, 17); EXPECT_EQ(a.roll, 0); }},
        {"sharpness 0.123", [](FK_FACE &f) { f.blurness = 0.123f; },
         [](const Fkit::StFaceAttr &a) { EXPECT_EQ(a.sharpness, 87); }},
        {"sharpness 0", [](FK_FACE &f) { f.blurness = 0.0f; },
         [](const Fkit::StFaceAttr &a) { EXPECT_EQ(a.sharpness, 100); }},
        {"eyes open by sums 0.5+0.3 and 0.8+0",
         [](FK_FACE &f) {
             // Indexes 0 and 2 are the open scores without and with glasses. An eye counts as open
             // when their sum reaches the eye cutoff, and both eyes must: 0.5 + 0.3 and 0.8 + 0
             // each reach 0.79995. Glasses use indexes 2 and 3 on either eye, and dark glasses use
             // 4 and 5.
             std::fill(f.left_eye, f.left_eye + 6, 0.0f);
             std::fill(f.right_eye, f.right_eye + 6, 0.0f);
             f.left_eye[0] = 0.5f; f.left_eye[2] = 0.3f; f.right_eye[0] = 0.8f;
         },
         [](const Fkit::StFaceAttr &a) { EXPECT_TRUE(a.eyeOpen); EXPECT_FALSE(a.glass); }},
        {"eye sum exactly at threshold", [te](FK_FACE &f) { f.left_eye[0] = te; f.right_eye[0] = te; },
         [](const Fkit::StFaceAttr &a) { EXPECT_TRUE(a.eyeOpen); }},
        {"one eye just below", [te](FK_FACE &f) { f.left_eye[0] = te; f.right_eye[0] = std::nextafter(te, 0.0f); },
         [](const Fkit::StFaceAttr &a) { EXPECT_FALSE(a.eyeOpen); }},
        {"glasses on one eye", [te](FK_FACE &f) { f.right_eye[2] = te / 2; f.right_eye[3] = te / 2; },
         [](const Fkit::StFaceAttr &a) { EXPECT_TRUE(a.glass); EXPECT_FALSE(a.darkGlass); }},
        {"dark glasses count [4]+[5]", [](FK_FACE &f) { f.left_eye[4] = 0.4f; f.left_eye[5] = 0.4f; },
         [](const Fkit::StFaceAttr &a) { EXPECT_TRUE(a.darkGlass); }},
        {"mouth open at threshold", [tm](FK_FACE &f) { f.mouth[FK_MOUTH_OPEN] = tm; },
         [](const Fkit::StFaceAttr &a) { EXPECT_TRUE(a.mouthOpen); EXPECT_FALSE(a.mask); }},
        {"mask just below", [tm](FK_FACE &f) { f.mouth[FK_MOUTH_MASK] = std::nextafter(tm, 0.0f); },
         [](const Fkit::StFaceAttr &a) { EXPECT_FALSE(a.mask); }},
        {"confidence exactly at threshold", [th](FK_FACE &f) { f.confidence = th; },
         [](const Fkit::StFaceAttr &a) { EXPECT_FALSE(a.rect.isNull()); }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from a face that passes every default cutoff and changes only what the
        // row sets.
        FK_FACE f = fake::face(0.9999f);
        r.set(f);
        fake::script().faces = {f};
        QList<Fkit::StFaceAttr> faces;
        ASSERT_EQ(Fkit().getAttr("k", photo(), cfg, faces), 0);
        ASSERT_EQ(faces.size(), 1);
        r.check(faces.first());
    }
}

TEST_F(FkitFake, ConfidenceJustBelowIsRejectedAndAloneGives107)
{
    loadReady();
    const Fkit::StFaceConfig cfg;
    const float th = cfg.human - 0.00005f;
    const float below = std::nextafter(th, 0.0f);
    fake::script().faces = {fake::face(below)};
    QList<Fkit::StFaceAttr> faces;
    // A face just below the cutoff is dropped; when it was the only face, the result is 107 with
    // an empty list.
    EXPECT_EQ(Fkit().getAttr("k", photo(), cfg, faces), 107);
    EXPECT_TRUE(faces.isEmpty());
    QString line;
    // The expected line is built through QDebug so the floats print with the same formatting as
    // the log line. th + 0.00005 gives back the configured 0.9997.
    QDebug(&line) << "confidence" << below << "<" << float(th + 0.00005f);
    EXPECT_TRUE(log.has(QtDebugMsg, line.trimmed())) << line.toStdString() << "\n" << log.dump();
}

TEST_F(FkitFake, FacesKeepDetectionOrderAndKitFailuresMidway)
{
    loadReady();
    struct Row {
        const char *name;
        QMap<QString, int> results;
        int faces, code;
        QString warning;
    };
    // Confidences 0.9999, 0.9998 and 0.9997 all pass. A failure on face i returns the faces before
    // it together with the mapped code, unless no face was kept, which gives 107 instead. An
    // unmapped result such as 7 gives -1.
    const Row rows[] = {
        {"three good", {}, 3, 0, {}},
        {"attribute fails on second", {{"GetAttribute#1", 3}}, 1, 136, "fk_face.GetAttribute failed " + quoted(136)},
        {"info fails on second", {{"GetFaceInfo#1", 7}}, 1, -1, "fk_face.GetFaceInfo failed " + quoted(-1)},
        {"fails on first", {{"GetAttribute#0", 1}}, 0, 107, "fk_face.GetAttribute failed " + quoted(133)},
        {"fails on last", {{"GetFaceInfo#2", 1}}, 2, 133, "fk_face.GetFaceInfo failed " + quoted(133)},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fake::script().results = r.results;
        fake::script().faces = {fake::face(0.9999f, 0, 0, 10, 10), fake::face(0.9998f, 20, 0, 30, 10),
                                fake::face(0.9997f, 40, 0, 50, 10)};
        log.clear();
        QList<Fkit::StFaceAttr> faces;
        EXPECT_EQ(Fkit().getAttr("k", photo(), Fkit::StFaceConfig(), faces), r.code);
        ASSERT_EQ(faces.size(), r.faces);
        for (int i = 0; i < faces.size(); ++i)
            EXPECT_EQ(faces[i].rect.left(), 20 * i);
        if (!r.warning.isEmpty()) {
            EXPECT_TRUE(log.has(QtWarningMsg, r.warning)) << log.dump();
        }
        // Every image handle created is destroyed, whichever step failed.
        EXPECT_EQ(fake::record().imagesCreated, fake::record().imagesDestroyed);
    }
}

TEST_F(FkitFake, EarlyKitFailuresAndHandleRelease)
{
    loadReady();
    struct Row {
        const char *name;
        QMap<QString, int> results;
        int code;
        QString warning;
    };
    // Failures before any face is read give the mapped code and a warning; no face at all gives
    // 107 with no warning.
    const Row rows[] = {
        {"create image", {{"CreateImageHandle", 1}}, 133, "fk_face.CreateImageHandle failed " + quoted(133)},
        {"set data", {{"SetImageData", 2}}, 130, "fk_face.SetImageData failed " + quoted(130)},
        {"detect", {{"Detect", 201}}, 138, "fk_face.Detect failed " + quoted(138)},
        {"no face", {}, 107, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fake::record() = fake::Record();
        fake::script().results = r.results;
        fake::script().faces.clear();
        log.clear();
        QList<Fkit::StFaceAttr> faces;
        EXPECT_EQ(Fkit().getAttr("key1", photo(), Fkit::StFaceConfig(), faces), r.code);
        if (!r.warning.isEmpty()) {
            EXPECT_TRUE(log.has(QtWarningMsg, r.warning)) << log.dump();
        }
        EXPECT_EQ(fake::record().imagesCreated, fake::record().imagesDestroyed);
        // Both debug lines carry the request key. The finish line ends in a time that varies, so
        // it is matched with contains.
        EXPECT_TRUE(log.has(QtDebugMsg, "get attr \"key1\""));
        EXPECT_TRUE(log.contains(QtDebugMsg, "get attr finish \"key1\" elasped: ")) << log.dump();
    }
}

TEST_F(FkitFake, NotLoadedDetectReports130)
{
    fake::script().faces = {fake::face(0.9999f)};
    QList<Fkit::StFaceAttr> faces;
    // Without a load, Detect still gets called, but with no valid handle; its failure comes back
    // as 130 and is logged as a Detect failure.
    EXPECT_EQ(Fkit().getAttr("k", photo(), Fkit::StFaceConfig(), faces), 130);
    EXPECT_TRUE(log.has(QtWarningMsg, "fk_face.Detect failed " + quoted(130)));
    QByteArray feature("x");
    EXPECT_EQ(Fkit().getFeature("k", photo(), feature), 130);
    // getFeature empties the caller's buffer when it fails.
    EXPECT_TRUE(feature.isEmpty());
}

TEST_F(FkitFake, DetectionSeesGreyContiguousPixelsOfAnyInput)
{
    loadReady();
    fake::script().faces = {fake::face(0.9999f)};
    cv::Mat big = photo(80, 60);
    const cv::Rect roi(5, 3, 40, 30);
    cv::Mat expectedGrey;
    cv::cvtColor(big(roi), expectedGrey, cv::COLOR_BGR2GRAY);
    cv::Mat bgra;
    cv::cvtColor(big(roi), bgra, cv::COLOR_BGR2BGRA);

    // A view into a larger colour picture, a grey copy and a four-channel picture all reach the
    // kit as the same 40 by 30 grey block of 1200 contiguous bytes.
    const struct { const char *name; cv::Mat input; } rows[] = {
        {"colour view", big(roi)}, {"grey view", expectedGrey.clone()}, {"4 channels", bgra},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        QList<Fkit::StFaceAttr> faces;
        ASSERT_EQ(Fkit().getAttr("k", r.input, Fkit::StFaceConfig(), faces), 0);
        EXPECT_EQ(fake::record().lastImageMode, FK_IMAGE_GRAY);
        EXPECT_EQ(fake::record().lastImageWidth, 40);
        EXPECT_EQ(fake::record().lastImageHeight, 30);
        const QByteArray want(reinterpret_cast<const char *>(expectedGrey.data), 40 * 30);
        EXPECT_EQ(fake::record().lastImagePixels, want);
        // The attribute flags passed to GetAttribute are pinned to this value.
        EXPECT_EQ(fake::record().attributeFlags, 23u);
    }
}

TEST_F(FkitFake, UnusableImagesGive132)
{
    loadReady();
    cv::Mat deep(10, 10, CV_16UC3, cv::Scalar(1, 2, 3));
    QList<Fkit::StFaceAttr> faces;
    // 16-bit channels make the colour conversion fail, which gives 132 while image handle creation
    // and destruction stay balanced.
    EXPECT_EQ(Fkit().getAttr("k", deep, Fkit::StFaceConfig(), faces), 132);
    EXPECT_TRUE(log.contains(QtWarningMsg, "cv::cvtColor failed: " + quoted(132)));
    EXPECT_EQ(fake::record().imagesCreated, fake::record().imagesDestroyed);
}

TEST_F(FkitFake, FaceDumpAtDebugLevel)
{
    loadReady();
    // These values show rounding in the dump: confidence 0.99991 prints as 0.9999, pitch 0.1
    // radians (5.73 degrees) prints as 5°, and mask 0.00012 prints as 0.0001 with four decimals.
    FK_FACE f = fake::face(0.99991f, 10, 20, 110, 140);
    f.pitch = 0.1f;
    f.left_eye[1] = 0.25f;
    f.mouth[FK_MOUTH_MASK] = 0.00012f;
    fake::script().faces = {f};
    QList<Fkit::StFaceAttr> faces;
    ASSERT_EQ(Fkit().getAttr("k", photo(64, 48), Fkit::StFaceConfig(), faces), 0);
    QString dump;
    // The dump is the last debug line containing "FaceAttr"; the box from 10,20 to 110,140 prints
    // as 100x120.
    for (int i = 0; i < log.lines.size(); ++i)
        if (log.types[i] == QtDebugMsg && log.lines[i].contains("FaceAttr"))
            dump = log.lines[i];
    const QString want = QString::fromUtf8(
        "\n+--------------FaceAttr--------------+ \n  ImageSize: QSize(64, 48) \n  FaceCount: 1 "
        "\n  FaceBox: QRect(10,20 100x120) \n  Confidence: 0.9999 \n  Pose: P:5° Y:0° R:0° "
        "\n  Left Eye Status: \n    NoGlass_EyeOpen: 0.9900 \n    NoGlass_EyeClose: 0.2500 "
        "\n    Glass_EyeOpen: 0.0000 \n    Glass_EyeClose: 0.0000 \n    DarkGlass: 0.0000 "
        "\n  Right Eye Status: \n    NoGlass_EyeOpen: 0.9900 \n    NoGlass_EyeClose: 0.0000 "
        "\n    Glass_EyeOpen: 0.0000 \n    Glass_EyeClose: 0.0000 \n    DarkGlass: 0.0000 "
        "\n  Age: 0.00 \n  Gender: M:0.0000 W:0.0000 \n  Blurness: 0.0500 \n  Minority: 0.0000 "
        "\n  Mouth Status： \n    Open: 0.0000 \n    Close: 0.9999 \n    Mask: 0.0001 \n    Other: 0.0000 "
        "\n+------------------------------------+");
    EXPECT_EQ(dump, want) << dump.toStdString();
}

TEST_F(FkitFake, PathFormRefusesUnreadableFile)
{
    loadReady();
    QFile bad(dir.filePath("bad.jpg"));
    ASSERT_TRUE(bad.open(QIODevice::WriteOnly));
    bad.write("not an image");
    bad.close();
    // A FIFO or a folder is never opened: a FIFO without a writer would block the thread for good.
    const QString fifo = dir.filePath("pipe.jpg");
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QDir(dir.path()).mkdir("folder.jpg");
    // A non-image file, an absent file, a FIFO and a folder: getAttr and getFeature each refuse
    // all four with 132.
    const QString paths[] = {dir.filePath("bad.jpg"), dir.filePath("missing.png"), fifo, dir.filePath("folder.jpg")};
    for (const QString &p : paths) {
        QList<Fkit::StFaceAttr> faces;
        EXPECT_EQ(Fkit().getAttr("k", p, Fkit::StFaceConfig(), faces), 132);
        EXPECT_TRUE(log.has(QtWarningMsg, QStringLiteral("cv::imread \"%1\" failed %2").arg(p, quoted(132))));
        QByteArray feature;
        EXPECT_EQ(Fkit().getFeature("k", p, feature), 132);
    }
    // None of these paths reaches the kit, so not one image handle is created.
    EXPECT_EQ(fake::record().imagesCreated, 0);
}

// ---- features ----

TEST_F(FkitFake, FeatureOfFirstFace)
{
    loadReady();
    // Confidence 0.9 is under the default human cutoff, yet a feature comes back, so getFeature
    // does not apply that cutoff. The feature is computed for face index 0.
    fake::script().faces = {fake::face(0.9f), fake::face(0.9f)};
    cv::Mat src = photo(30, 20);
    cv::Mat bgra;
    cv::cvtColor(src, bgra, cv::COLOR_BGR2BGRA);
    cv::Mat grey;
    cv::cvtColor(src, grey, cv::COLOR_BGR2GRAY);
    cv::Mat greyAsBgr;
    cv::cvtColor(grey, greyAsBgr, cv::COLOR_GRAY2BGR);
    // The kit always gets BGR: colour as given, four channels with alpha dropped, and grey
    // expanded to three equal channels, total() * 3 bytes each.
    const struct { const char *name; cv::Mat input; cv::Mat seen; } rows[] = {
        {"colour", src, src}, {"4 channels", bgra, src}, {"grey", grey, greyAsBgr},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        fake::record() = fake::Record();
        QByteArray feature;
        EXPECT_EQ(Fkit().getFeature("k", r.input, feature), 0);
        EXPECT_EQ(feature, fake::script().feature);
        EXPECT_EQ(fake::record().lastImageMode, FK_IMAGE_BGR);
        EXPECT_EQ(fake::record().lastImagePixels,
                  QByteArray(reinterpret_cast<const char *>(r.seen.data), int(r.seen.total() * 3)));
        EXPECT_TRUE(fake::record().calls.contains("ComputeFaceFeature#0"));
        EXPECT_EQ(fake::record().imagesCreated, fake::record().imagesDestroyed);
    }
}

TEST_F(FkitFake, NoFeatureGives107)
{
    loadReady();
    fake::script().faces.clear();
    QByteArray feature("old");
    EXPECT_EQ(Fkit().getFeature("k", photo(), feature), 107);
    // A failed request clears the caller's old feature.
    EXPECT_TRUE(feature.isEmpty());
    EXPECT_TRUE(log.has(QtWarningMsg, "getFeature failed " + quoted(107)));
    EXPECT_FALSE(fake::record().calls.contains("ComputeFaceFeature#0"));
    EXPECT_TRUE(log.contains(QtDebugMsg, "get feature finish \"k\" elasped: "));

    fake::script().faces = {fake::face(0.9f)};
    fake::script().results["ComputeFaceFeature"] = 1; // no length reported
    // A failing ComputeFaceFeature also ends in 107, not in the mapped 133.
    EXPECT_EQ(Fkit().getFeature("k", photo(), feature), 107);
}

TEST_F(FkitFake, CompareFeatures)
{
    loadReady();
    const QByteArray a(512, 'a'), b(512, 'b'), shorter(256, 'c');
    struct Row {
        const char *name;
        QByteArray f1, f2;
        int kit;
        int code;
        double score;
        bool called;
    };
    // Empty or unequal feature sizes give 111 before the kit is called, leaving score at its
    // starting -2. A failing kit gives its mapped code, but the score it wrote, 0.75, is still
    // passed on.
    const Row rows[] = {
        {"equal sizes", a, b, 0, 0, 0.75, true},
        {"empty first", QByteArray(), b, 0, 111, -2.0, false},
        {"empty second", a, QByteArray(), 0, 111, -2.0, false},
        {"sizes differ", a, shorter, 0, 111, -2.0, false},
        {"kit fails, score still taken", a, b, 1, 133, 0.75, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fake::record() = fake::Record();
        fake::script().results["FaceCompare"] = r.kit;
        log.clear();
        double score = -2.0;
        EXPECT_EQ(Fkit().compFeature("k", r.f1, r.f2, score), r.code);
        EXPECT_DOUBLE_EQ(score, r.score);
        EXPECT_EQ(fake::record().calls.contains("FaceCompare"), r.called);
        if (r.code == 111) {
            EXPECT_TRUE(log.has(QtWarningMsg, QStringLiteral("ft1.size is %1 and ft2.size is %2")
                                                 .arg(r.f1.size()).arg(r.f2.size())));
        }
        EXPECT_TRUE(log.contains(QtDebugMsg, "compare finish \"k\"")) << log.dump();
        EXPECT_TRUE(log.contains(QtDebugMsg, "elapsed: "));
    }
}

// ---- segmentation ----

TEST_F(FkitFake, SegWithoutHandleLeavesDstAlone)
{
    cv::Mat src = photo(20, 10);
    cv::Mat dst = src.clone();
    const cv::Mat before = dst.clone();
    // Without a segmentation handle, seg returns 130, logs it, and touches neither the kit nor
    // dst.
    EXPECT_EQ(Fkit().seg("k", src, dst, {QColor("#FFFFFF")}), 130);
    EXPECT_TRUE(log.has(QtWarningMsg, "seg failed " + quoted(130)));
    EXPECT_EQ(cv::norm(dst, before, cv::NORM_INF), 0.0);
    EXPECT_TRUE(fake::record().calls.isEmpty());
}

TEST_F(FkitFake, SegResetsWithPhotoSizeAndColour)
{
    loadReady();
    // photo(600, 800) is 600 columns by 800 rows, so the kit sees width 600 and height 800.
    cv::Mat src = photo(600, 800);
    cv::Mat dst;
    ASSERT_EQ(Fkit().seg("k", src, dst, {QColor("#FFFFFF")}), 0);
    const fake::Record &rec = fake::record();
    // Camera and background both take the photo size, and the offsets and the reserved value are
    // 0.
    EXPECT_EQ(rec.camW, 600);
    EXPECT_EQ(rec.camH, 800);
    EXPECT_EQ(rec.bgW, 600);
    EXPECT_EQ(rec.bgH, 800);
    EXPECT_EQ(rec.offX, 0);
    EXPECT_EQ(rec.offY, 0);
    EXPECT_EQ(rec.reserved, 0);
    // A white background is 600 * 800 pixels of three 255 bytes each.
    EXPECT_EQ(rec.background, QByteArray(600 * 800 * 3, char(255)));
    EXPECT_EQ(rec.options.flag, 0);
    EXPECT_EQ(rec.options.frames_in_flight, 1);
    EXPECT_EQ(rec.options.param_int, 0);
    EXPECT_EQ(rec.options.param_float, 0.0f);
    EXPECT_EQ(rec.options.flag2, 0);
    // No mask buffer is passed to FKSEG_process_frame.
    EXPECT_FALSE(rec.maskPassed);
    EXPECT_EQ(dst.cols, 600);
    EXPECT_EQ(dst.rows, 800);
    EXPECT_EQ(dst.type(), CV_8UC3);
    EXPECT_TRUE(log.contains(QtDebugMsg, "seg finish \"k\" elapsed: "));

    // B, G, R order of the colour
    ASSERT_EQ(Fkit().seg("k", src, dst, {QColor(10, 20, 30)}), 0);
    // QColor(10, 20, 30) is red 10, green 20, blue 30, so the background starts with the bytes 30,
    // 20, 10.
    EXPECT_EQ(fake::record().background.left(3), QByteArray("\x1e\x14\x0a", 3));
}

TEST_F(FkitFake, SegInPlaceReplacesOnlyOnSuccess)
{
    loadReady();
    cv::Mat img = photo(40, 30);
    const cv::Mat before = img.clone();
    // The kit fills the output even on failure; img still matching before shows that this output
    // is not img's own buffer, so img is replaced only on success.
    fake::script().segResults["FKSEG_process_frame"] = 2;
    EXPECT_EQ(Fkit().seg("k", img, img, {QColor("#FFFFFF")}), 133);
    EXPECT_TRUE(log.has(QtWarningMsg, "FKSEG_process_frame failed " + quoted(133)));
    EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0.0);

    fake::script().segResults.clear();
    EXPECT_EQ(Fkit().seg("k", img, img, {QColor("#FFFFFF")}), 0);
    // On success every byte is the scripted fill value, 7.
    EXPECT_EQ(img.at<cv::Vec3b>(0, 0), cv::Vec3b(7, 7, 7));
}

TEST_F(FkitFake, SegResetFailureLogsItsArguments)
{
    loadReady();
    fake::script().segResults["FKSEG_reset_handle"] = 1;
    cv::Mat src = photo(40, 30);
    cv::Mat dst;
    // Result 1 has no segmentation mapping, so the code is -1. Processing is skipped and dst stays
    // empty.
    EXPECT_EQ(Fkit().seg("k", src, dst, {QColor("#1478BE")}), -1);
    EXPECT_TRUE(dst.empty());
    EXPECT_FALSE(fake::record().calls.contains("FKSEG_process_frame"));
    EXPECT_TRUE(log.has(QtWarningMsg, "FKSEG_reset_handle failed: " + quoted(-1)));
    // The background colour is logged by its lowercase name.
    EXPECT_TRUE(log.has(QtDebugMsg,
                       "FKSEG_reset_handle args:\n  camera_width:40\n  camera_height:30\n  background_width:40"
                       "\n  background_height:30\n  background_color:#1478be\n  camera_offset_x:0"
                       "\n  camera_offset_y:0"))
        << log.dump();
}

TEST_F(FkitFake, SegCopiesViewsAndConvertsOtherChannelCounts)
{
    loadReady();
    cv::Mat big = photo(50, 40);
    cv::Mat grey(30, 20, CV_8UC1, cv::Scalar(9));
    // A 20 by 30 view into a larger picture and a one-channel picture are both processed at their
    // own size, 20 wide and 30 high.
    const struct { const char *name; cv::Mat input; } rows[] = {{"view", big(cv::Rect(3, 4, 20, 30))}, {"grey", grey}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        cv::Mat dst;
        EXPECT_EQ(Fkit().seg("k", r.input, dst, {QColor("#FFFFFF")}), 0);
        EXPECT_EQ(fake::record().camW, 20);
        EXPECT_EQ(fake::record().camH, 30);
        EXPECT_EQ(dst.size(), cv::Size(20, 30));
    }
}

} // namespace
