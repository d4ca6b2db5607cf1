// "PhotoReview" and "PhotoDetect" end to end: the real worker, its socket and the labelled photos.
#include "CiSkip.h"
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <opencv2/imgcodecs.hpp>

#include <iostream>
#include <memory>

#include <sys/stat.h>

#include "TestData.h"
#include "WorkerClient.h"
#include "WorkerFolderTest.h"
#include "common/FaceWorker/PhotoSign.h"
#include "common/protocol/ErrorCode.h"
#include "common/protocol/LocalName.h"

namespace {

using kolvtest::Photo;
using kolvtest::manifest;
using kolvtest::photo;
using kolvtest::request;

// Model loading and segmentation take their time.
class Client : public kolvtest::WorkerClient
{
public:
    Client() : WorkerClient(kolvtest::kNeverWithModelsMs, kolvtest::kNeverMs) {}
};

// The request the console makes for a photo with the default settings.
QByteArray consoleReview(const QString &key, const QString &img, const QString &bg)
{
    return request("PhotoReview", key,
                   QJsonObject{{"img", img}, {"detail", true}, {"stretch", true}, {"glasses", true},
                               {"bgColor", bg}, {"skipValidate", false}, {"bBoxTmp", false}});
}

// Verdicts that differ from the label, looked at photo by photo: each is the rules' answer for what
// the kit measures and the body search sees (the framed face boxes are given after the codes).
const QMap<QString, QList<int>> &knownDifferences()
{
    static const QMap<QString, QList<int>> diffs = {
        // Closed lids read as open (eyes 15 px wide, lashes and eye shadow fill the eye outline); pitch
        // sits at the -15 bound and roll at -10, so the framed photo fails pitch, or its head size and
        // height (box top 151, width 117).
        {"p004.jpg", {ErrPitch, ErrFaceTooNarrow, ErrHeadTooHigh}},
        // The body search takes every pixel within CIEDE2000 10 of the grey as background. p008: the
        // T-shirt spans columns 162..1300 while the eyes are centred at 682, so the framed head is 24 px
        // left of centre. p019: the lit T-shirt (L* 93 against 82, difference 6.6) counts as background
        // and the body's edges come from folds at 168 and 1343 while the eyes are at 667: 42 px left.
        {"p008.jpg", {ErrHeadNotCentred}},
        {"p019.jpg", {ErrHeadNotCentred}},
        // The hair bun reaches the top edge, so the body starts at row 0 and the whole 1350 rows are
        // framed into 532: the face box top lands at 281 (limit 270).
        {"p010.jpg", {ErrHeadTooLow}},
        // A speaker at a lectern fills the width and is taller than the band: the crown is put at row
        // 50 and the face box top lands at 134/135 (limit 160); the face also sits +25 off centre.
        // The open mouth is not checked with the default settings (Face/MouthClose=0).
        {"p009.png", {ErrHeadTooHigh}},
        {"p020.jpg", {ErrHeadTooHigh}},
    };
    return diffs;
}

// The worker in a copy of the program folder, with the kits and, when present, the models.
class ReviewService : public kolvtest::WorkerFolderTest
{
protected:
    void TearDown() override
    {
        if (proc && proc->state() != QProcess::NotRunning) {
            if (client.sock && client.sock->state() == QLocalSocket::ConnectedState)
                client.send(request("Quit", "q"));
            if (!proc->waitForFinished(10000)) {
                proc->kill();
                proc->waitForFinished(5000);
            }
        }
    }

    void start(bool models)
    {
        if (models) {
            ASSERT_TRUE(linkModels());
        }
        proc.reset(new QProcess);
        proc->setProgram(binDir + "/grell");
        proc->setArguments({"--idx=1", "-c"});
        proc->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proc->start();
        ASSERT_TRUE(proc->waitForStarted(5000));
        ASSERT_TRUE(client.connect());
    }

    std::unique_ptr<QProcess> proc;
    Client client;
};

void expectReply(const QJsonObject &rep, const QString &type, const QString &key, int code)
{
    EXPECT_EQ(type, rep.value("type").toString());
    EXPECT_EQ(key, rep.value("key").toString());
    EXPECT_EQ(code, rep.value("code").toInt(-999)) << QJsonDocument(rep).toJson().toStdString();
    EXPECT_EQ(errorText(code), rep.value("msg").toString());
}

// Requests that need no models: missing and unreadable files, non-regular paths, bad keys and
// records. The worker keeps serving after each of them.
TEST_F(ReviewService, FileAndRequestErrors)
{
    start(false);
    const QString fifo = dir.filePath("pipe.jpg");
    ASSERT_EQ(0, ::mkfifo(QFile::encodeName(fifo).constData(), 0600));
    const QString folder = dir.filePath("folder.jpg");
    QDir().mkpath(folder);
    const QString missing = dir.filePath("missing.jpg");
    const QString pdf = photo("p022.jpg");

    struct Case {
        const char *type;
        QString img;
        int code;
    };
    const Case cases[] = {
        {"PhotoReview", missing, ErrFileMissing},
        {"PhotoDetect", missing, ErrFileMissing},
        {"PhotoReview", fifo, ErrInvalidImage},
        {"PhotoDetect", fifo, ErrInvalidImage},
        {"PhotoReview", folder, ErrInvalidImage},
        {"PhotoDetect", folder, ErrInvalidImage},
        {"PhotoReview", "/dev/zero", ErrInvalidImage},
        {"PhotoReview", pdf, ErrInvalidImage},
        // 40768 bytes pass the detection's size range; the content does not decode.
        {"PhotoDetect", pdf, ErrInvalidImage},
        // 400 bytes: the detection's size check comes first.
        {"PhotoDetect", photo("p029.jpg"), ErrFileTooSmall},
        {"PhotoReview", photo("p029.jpg"), ErrInvalidImage},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.img.toStdString());
        const QString key = QStringLiteral("e%1").arg(++n);
        const QJsonObject rep = client.call(request(c.type, key, QJsonObject{{"img", c.img}}), kolvtest::kNeverMs);
        ASSERT_FALSE(rep.isEmpty()) << "no reply: the worker blocked or died";
        expectReply(rep, c.type, key, c.code);
        const QJsonObject data = rep.value("data").toObject();
        EXPECT_EQ(errorText(c.code), data.value("detail").toString());
        if (QLatin1String(c.type) == QLatin1String("PhotoReview")) {
            EXPECT_EQ(c.img, data.value("imgFile").toString());
            EXPECT_EQ(c.img, data.value("srcFile").toString());
        } else {
            EXPECT_EQ(QStringList{"detail"}, data.keys());
        }
        EXPECT_FALSE(QFile::exists(imgDir + "/" + key + ".jpg"));
    }

    // Without the kits a readable photo gets 130 and no output.
    QJsonObject rep = client.call(request("PhotoReview", "nokit", QJsonObject{{"img", photo("p001.jpg")}}));
    expectReply(rep, "PhotoReview", "nokit", ErrModelLoad);

    // A key that is no safe file name is refused under that key before any file is touched.
    const QString evil = QStringLiteral("../../evil");
    rep = client.call(request("PhotoReview", evil, QJsonObject{{"img", missing}}));
    expectReply(rep, "PhotoReview", evil, ErrInvalidRequest);
    EXPECT_FALSE(rep.contains("data"));
    EXPECT_FALSE(QFile::exists(QFileInfo(imgDir + "/" + evil + ".jpg").absoluteFilePath()));

    // A field of the wrong type makes the record undecodable: 139 without data.
    rep = client.call(request("PhotoReview", "badrec", QJsonObject{{"img", missing}, {"glasses", "yes"}}));
    expectReply(rep, "PhotoReview", "badrec", ErrInvalidRequest);
    EXPECT_FALSE(rep.contains("data"));
    rep = client.call(request("PhotoDetect", "badrec2", QJsonObject{{"img", 5}}));
    expectReply(rep, "PhotoDetect", "badrec2", ErrInvalidRequest);

    // Without a key the reply carries the generated one.
    rep = client.call(QJsonObject{{"type", "PhotoReview"}, {"data", QJsonObject{{"img", missing}}}});
    EXPECT_EQ(ErrFileMissing, rep.value("code").toInt());
    EXPECT_EQ(32, rep.value("key").toString().size());

    // A signed photo takes the shortcut without the kits; earlier output of the key is replaced.
    cv::Mat m(640, 480, CV_8UC3, cv::Scalar(90, 120, 150));
    const QString signedPath = dir.filePath("signed.jpg");
    ASSERT_TRUE(cv::imwrite(QFile::encodeName(signedPath).toStdString(), m));
    ASSERT_EQ(0, FW::sign(signedPath));
    QFile old(imgDir + "/s1.jpg");
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    rep = client.call(request("PhotoReview", "s1", QJsonObject{{"img", signedPath}}));
    expectReply(rep, "PhotoReview", "s1", 0);
    EXPECT_EQ(imgDir + "/s1.jpg", rep.value("data").toObject().value("imgFile").toString());
    QFile a(signedPath), b(imgDir + "/s1.jpg");
    ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
    EXPECT_EQ(a.readAll(), b.readAll());
}

// Every labelled photo reviewed as the console asks for it with the default settings (the
// configured colour being the photo's own background, as the labels assume).
TEST_F(ReviewService, LabelledPhotos)
{
    if (!kolvtest::modelsBuilt())
        KOLV_SKIP_OUTSIDE_CI() << "models missing in " KOLV_TEST_BIN_DIR "/model (run tools/models/build.sh)";
    const QList<Photo> photos = manifest();
    ASSERT_FALSE(photos.isEmpty()) << "manifest.csv not readable";
    start(true);

    int passed = 0;
    for (const Photo &p : photos) {
        SCOPED_TRACE(p.file.toStdString());
        const QString key = "r" + QFileInfo(p.file).baseName();
        const QString bg = p.background.isEmpty() ? QStringLiteral("#FFFFFF") : p.background;
        const QJsonObject rep = client.call(consoleReview(key, photo(p.file), bg));
        ASSERT_FALSE(rep.isEmpty()) << "no reply";
        const int code = rep.value("code").toInt(-999);
        const QJsonObject data = rep.value("data").toObject();
        EXPECT_EQ(photo(p.file), data.value("srcFile").toString());
        const QList<int> accepted = p.accept + knownDifferences().value(p.file);
        EXPECT_TRUE(accepted.contains(code)) << "code " << code << " " << data.value("detail").toString().toStdString();
        if (!p.accept.contains(code))
            std::cout << "label differs: " << p.file.toStdString() << " code " << code << " ("
                      << data.value("detail").toString().toStdString() << ")" << std::endl;
        if (p.decision == QLatin1String("reject") && !p.accept.contains(0)) {
            EXPECT_NE(0, code);
        }
        const QString out = imgDir + "/" + key + ".jpg";
        if (code != 0) {
            EXPECT_EQ(photo(p.file), data.value("imgFile").toString());
            EXPECT_FALSE(QFile::exists(out));
            EXPECT_FALSE(data.value("detail").toString().isEmpty());
            continue;
        }
        ++passed;
        EXPECT_EQ(out, data.value("imgFile").toString());
        EXPECT_TRUE(data.value("detail").toString().isEmpty());
        QFile f(out);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        EXPECT_GE(bytes.size(), 20 * 1024);
        EXPECT_LT(bytes.size(), 41 * 1024);
        const cv::Mat img = cv::imread(QFile::encodeName(out).toStdString());
        EXPECT_EQ(480, img.cols);
        EXPECT_EQ(640, img.rows);
        ASSERT_GE(bytes.size(), 18);
        EXPECT_EQ(QByteArray("JFIF", 4), bytes.mid(6, 4));
        EXPECT_EQ(1, bytes[13]);
        EXPECT_EQ(300, (uchar(bytes[14]) << 8) | uchar(bytes[15]));
        EXPECT_EQ(300, (uchar(bytes[16]) << 8) | uchar(bytes[17]));
        EXPECT_TRUE(FW::verify(out));

        // Reviewed again, the output passes through the signed-photo shortcut unchanged.
        const QString again = dir.filePath(key + "-again.jpg");
        ASSERT_TRUE(QFile::copy(out, again));
        const QJsonObject rep2 = client.call(consoleReview(key + "b", again, bg));
        EXPECT_EQ(0, rep2.value("code").toInt(-999));
        QFile f2(imgDir + "/" + key + "b.jpg");
        ASSERT_TRUE(f2.open(QIODevice::ReadOnly));
        EXPECT_EQ(bytes, f2.readAll());

        // The finished photo meets every check of the detection against the same colour.
        const QJsonObject det = client.call(request(
            "PhotoDetect", key + "d", QJsonObject{{"img", out}, {"bgColor", bg}, {"detail", true}}));
        EXPECT_EQ(0, det.value("code").toInt(-999)) << det.value("data").toObject().value("detail").toString().toStdString();
    }
    EXPECT_GE(passed, 5);
    EXPECT_TRUE(log().contains("verified"));
}

// A background that does not match the asked colour is replaced by segmentation in the review,
// and reported as 124 by the detection, which never segments.
TEST_F(ReviewService, BackgroundMismatchSegmentsOrRejects)
{
    if (!kolvtest::modelsBuilt())
        KOLV_SKIP_OUTSIDE_CI() << "models missing in " KOLV_TEST_BIN_DIR "/model (run tools/models/build.sh)";
    start(true);
    // First a compliant photo on its own grey background (no segmentation).
    QJsonObject rep = client.call(consoleReview("grey", photo("p001.jpg"), "#C5C9C8"));
    ASSERT_EQ(0, rep.value("code").toInt(-999)) << rep.value("data").toObject().value("detail").toString().toStdString();
    const QString grey = imgDir + "/grey.jpg";
    EXPECT_FALSE(log().contains("seg \"grey\""));

    // The detection against white finds the grey corners: 124 (also listed in detail mode).
    rep = client.call(request("PhotoDetect", "dw", QJsonObject{{"img", grey}, {"bgColor", "#FFFFFF"}}));
    expectReply(rep, "PhotoDetect", "dw", ErrBgColor);
    EXPECT_EQ(errorText(ErrBgColor), rep.value("data").toObject().value("detail").toString());
    rep = client.call(request("PhotoDetect", "dg", QJsonObject{{"img", grey}, {"bgColor", "#C5C9C8"}}));
    expectReply(rep, "PhotoDetect", "dg", 0);
    EXPECT_EQ(QString(), rep.value("data").toObject().value("detail").toString());

    // The review against white segments, then frames and writes the photo.
    rep = client.call(consoleReview("white", photo("p001.jpg"), "#FFFFFF"));
    EXPECT_TRUE(log().contains("seg \"white\""));
    EXPECT_EQ(0, rep.value("code").toInt(-999)) << rep.value("data").toObject().value("detail").toString().toStdString();

    // The detection takes the photo as it is: a large original fails on its file and image size.
    rep = client.call(request("PhotoDetect", "big", QJsonObject{{"img", photo("p001.jpg")}}));
    expectReply(rep, "PhotoDetect", "big", ErrFileTooLarge);
    EXPECT_FALSE(QFile::exists(imgDir + "/big.jpg"));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
